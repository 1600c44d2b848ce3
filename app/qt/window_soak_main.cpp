// A soak of the operator window: the window core and its Qt view, offscreen,
// with K simulated chips (quorvel_chip_sim, a process of its own) that are
// downloaded one after another for as long as the soak runs. Every 10 s it
// prints the process's resident memory, open descriptors and threads, the
// window's two counters and the chips' own count of downloads, and it fails
// when a descriptor was left open (see leftOpen), when threads grow, when
// memory grows by more than the pages of the receive rings filled since the
// first sample (each port's ring is touched page by page until the bytes
// received have gone round it once), or when the counters and the chips
// disagree by more than the one download per channel that may be under way.
//
//   quorvel_window_soak --minutes N [--channels K] [--image-kib S] [--keep-going] --sim PATH
#include "app/operator_window.h"
#include "app/qt/loop_driver.h"
#include "app/qt/message_box.h"
#include "app/qt/operator_dialog.h"
#include "log/station_figures.h"
#include "platform/files.h"
#include "platform/message_loop.h"
#include "ports/device_change.h"
#include "serial/serial_port.h"
#include "text/ui_text.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <fcntl.h>
#include <malloc.h>
#include <tuple>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSampleMs = 10'000;
constexpr int kRingWatchMs = 50;
constexpr int kLooks = 3;
constexpr int kLookGapMs = 200;
constexpr long kRssSlackKib = 4096;  // allocator noise
constexpr double kRssSlackShare = 0.02;
// A chip the station figures remember: its CSN in a hash map and in a queue,
// and its end time for the rate (106 bytes with this library, measured).
constexpr long kFiguresBytesPerChip = 128;

struct Options {
    double minutes = 1;
    int channels = 8;
    int imageKib = 64;
    bool keepGoing = false;  // run to the end after a failure, to see how it goes on
    std::string sim;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(
        stderr, "%s\nusage: quorvel_window_soak --minutes N [--channels K] [--image-kib S] [--keep-going] --sim PATH\n",
        why);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--keep-going") {
            options.keepGoing = true;
            continue;
        }
        if (i + 1 >= argc) usage(("no value for " + option).c_str());
        const std::string value = argv[++i];
        if (option == "--minutes") {
            options.minutes = std::atof(value.c_str());
        } else if (option == "--channels") {
            options.channels = std::atoi(value.c_str());
        } else if (option == "--image-kib") {
            options.imageKib = std::atoi(value.c_str());
        } else if (option == "--sim") {
            options.sim = value;
        } else {
            usage(("unknown option " + option).c_str());
        }
    }
    if (options.minutes <= 0 || options.channels < 1 || options.channels > qv::kMaxChannelCount ||
        options.imageKib < 1 || options.sim.empty()) {
        usage("bad options");
    }
    return options;
}

// One open descriptor as /proc shows it: its number, what it names and the
// kernel's account of it (offset, flags, mount, inode).
struct Descriptor {
    int number = 0;
    std::string target;
    std::string state;

    bool operator<(const Descriptor& other) const {
        return std::tie(number, target, state) < std::tie(other.number, other.target, other.state);
    }
    bool operator==(const Descriptor& other) const = default;
};

std::string descriptorState(const std::string& number) {
    std::ifstream info("/proc/self/fdinfo/" + number);
    std::string state;
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("pos:", 0) == 0 || line.rfind("flags:", 0) == 0 || line.rfind("mnt_id:", 0) == 0 ||
            line.rfind("ino:", 0) == 0) {
            state += line + ' ';
        }
    }
    return state;
}

std::vector<Descriptor> listDescriptors() {
    std::vector<Descriptor> all;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code unreadable;
        Descriptor d;
        d.number = std::atoi(name.c_str());
        d.target = std::filesystem::read_symlink(it->path(), unreadable).string();
        d.state = descriptorState(name);
        if (d.target.rfind("/proc/", 0) == 0 && d.target.find("/fd") != std::string::npos) continue;  // the listing
        all.push_back(std::move(d));
    }
    std::sort(all.begin(), all.end());
    return all;
}

std::vector<Descriptor> common(const std::vector<Descriptor>& a, const std::vector<Descriptor>& b) {
    std::vector<Descriptor> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return both;
}

// This process as /proc shows it, over a few looks a moment apart.
struct ProcessSample {
    long rssKib = 0;
    long heapUsedKib = 0;  // allocated and not freed
    long heapFreeKib = 0;  // freed, but kept by the allocator for reuse
    int threads = 0;
    int descriptors = 0;           // open at the first look
    std::vector<Descriptor> seen;  // open at any look
    std::vector<Descriptor> held;  // open at every look, unchanged
};

void readStatus(ProcessSample& sample) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) sample.rssKib = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) sample.threads = std::atoi(line.c_str() + 8);
    }
    const struct mallinfo2 heap = ::mallinfo2();
    sample.heapUsedKib = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
    sample.heapFreeKib = static_cast<long>(heap.fordblks / 1024);
}

// Adds one look at the descriptors to `sample`.
void lookAtDescriptors(ProcessSample& sample, bool firstLook) {
    std::vector<Descriptor> now = listDescriptors();
    if (firstLook) {
        sample.descriptors = static_cast<int>(now.size());
        sample.seen = now;
        sample.held = std::move(now);
        return;
    }
    std::vector<Descriptor> seen;
    std::set_union(sample.seen.begin(), sample.seen.end(), now.begin(), now.end(), std::back_inserter(seen));
    sample.seen = std::move(seen);
    sample.held = common(sample.held, now);
}

// The descriptors a leak left: held unchanged (same number, same file, same
// offset) through the looks of this sample and of the one before, 10 s
// apart, and opened since the first sample (whose every look counts, so
// that a file reopened on the same number, as a rolled log is, is no leak).
// A descriptor opened and closed in a moment is in no sample's every look,
// and one opened again for each line of a growing file has moved on by the
// next sample.
std::vector<Descriptor> leftOpen(const ProcessSample& first, const ProcessSample& before, const ProcessSample& now) {
    std::vector<Descriptor> grown;
    for (const Descriptor& d : common(before.held, now.held)) {
        const bool atFirst = std::any_of(first.seen.begin(), first.seen.end(), [&d](const Descriptor& f) {
            return f.number == d.number && f.target == d.target;
        });
        if (!atFirst) grown.push_back(d);
    }
    return grown;
}

std::string describe(const std::vector<Descriptor>& descriptors) {
    std::string text;
    for (const Descriptor& d : descriptors) {
        if (!text.empty()) text += ", ";
        text += std::to_string(d.number) + " -> " + d.target;
    }
    return text;
}

// The chips' own account, from the lines the simulator prints when a
// download ends ("chip 3: download 17 completed: ...").
class ChipCounts {
public:
    explicit ChipCounts(std::string path) : path_(std::move(path)) {}

    void update() {
        std::ifstream in(path_);
        in.seekg(offset_);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written: read it next time
            offset_ = in.tellg();
            const std::size_t at = line.find(": download ");
            if (line.rfind("chip ", 0) != 0 || at == std::string::npos) continue;
            ++ended;
            if (line.find(" completed: ", at) != std::string::npos) ++completed;
        }
    }

    long ended = 0;
    long completed = 0;

private:
    std::string path_;
    std::streamoff offset_ = 0;
};

std::string makeProgramDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv_soak_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    return pattern + "/";
}

// The simulator, started on the program directory's port table; returns once
// its ports are published.
pid_t startSimulator(const Options& options, const std::string& dir, const std::string& log) {
    int ports[2];
    if (::pipe(ports) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(ports[1], STDOUT_FILENO);
        std::FILE* err = std::freopen(log.c_str(), "w", stderr);
        (void)err;
        ::close(ports[0]);
        ::close(ports[1]);
        const std::string count = std::to_string(options.channels);
        ::execl(options.sim.c_str(), options.sim.c_str(), "--dir", dir.c_str(), "--count", count.c_str(), "--usb",
                "uart", "--after-download", "wait", static_cast<char*>(nullptr));
        std::perror("exec quorvel_chip_sim");
        std::_Exit(127);
    }
    ::close(ports[1]);
    int lines = 0;
    char c = 0;
    while (lines < options.channels && ::read(ports[0], &c, 1) == 1) {
        lines += c == '\n' ? 1 : 0;
    }
    ::close(ports[0]);
    if (lines < options.channels) throw std::runtime_error("the simulator did not publish its ports");
    return pid;
}

void writeSetup(const Options& options, const std::string& dir) {
    const std::string image = dir + "firmware.bin";
    {
        std::ofstream out(image, std::ios::binary);
        std::mt19937 random(11);
        for (int i = 0; i < options.imageKib * 1024; ++i) out.put(static_cast<char>(random() & 0xFF));
    }
    // Fixed-image mode: the window starts the batch itself on the ports in
    // list order; no pause between chips.
    std::ofstream ini(dir + "QVZurazUvirer.ini");
    ini << "[MainConfig Setting]\ndebug=0\nfilePath=\nbatchSize=" << options.channels
        << "\ntimeOutMs=5000\nallowChooseFile=0\nsignAppFileName=" << image
        << "\ndownloadsGapTimeSecond=0\njitterBuffer=0\nbaud_is_2m=0\nsuccessCount=0\ntotalCount=0\nenableCOM=\n";
}

int run(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qv::useChinese = false;
    const std::string dir = makeProgramDirectory();
    qv::setProgramDirectory(dir);
    writeSetup(options, dir);
    const std::string simLog = dir + "chips.log";
    const pid_t sim = startSimulator(options, dir, simLog);

    int argcQt = 1;
    QApplication application(argcQt, argv);
    qv::setMessageBoxFunction(
        [](QWidget*, const std::string& text) { std::fprintf(stderr, "message box: %s\n", text.c_str()); });
    qv::MessageLoop loop;
    qv::OperatorDialog dialog;
    qv::OperatorWindow window(loop, dialog);
    dialog.attach(&window);
    qv::QtLoopDriver driver(loop);
    qv::DeviceChangeFollower deviceChanges(window.ports, loop);
    window.initWindowMode();
    dialog.show();

    ChipCounts chips(simLog);
    std::vector<int> lastWrite(static_cast<std::size_t>(options.channels), 0);
    std::vector<long long> received(static_cast<std::size_t>(options.channels), 0);
    // The part of the rings that received bytes have touched, in KiB.
    const auto ringKib = [&received] {
        long long bytes = 0;
        for (long long r : received) bytes += std::min<long long>(r, qv::kRingSize);
        return static_cast<long>(bytes / 1024);
    };
    long firstRingKib = 0;
    const auto rememberedChips = [&window] {
        return static_cast<long>(
            std::min<std::size_t>(static_cast<std::size_t>(window.stationFigures.chipsDone()), qv::kChipsRemembered));
    };
    long firstRememberedChips = 0;
    std::vector<ProcessSample> samples;
    std::vector<std::string> failures;
    const auto fail = [&failures](const std::string& why) {
        std::printf("FAIL: %s\n", why.c_str());
        failures.push_back(why);
    };

    // Bytes received per port, from the movement of its ring's write position.
    QTimer ringWatch;
    QObject::connect(&ringWatch, &QTimer::timeout, [&] {
        for (std::size_t i = 0; i < static_cast<std::size_t>(window.batch.channelCount()) && i < lastWrite.size();
             ++i) {
            const qv::SerialPort& port = window.batch.channel(static_cast<int>(i)).port;
            if (!port.isOpen) continue;
            const int now = port.writeIndex();
            received[i] += (now - lastWrite[i] + qv::kRingSize) % qv::kRingSize;
            lastWrite[i] = now;
        }
    });
    ringWatch.start(kRingWatchMs);

#ifdef QV_SOAK_LEAK_EVERY
    // The leak check's own test: a build that leaves one descriptor to the
    // records file open per so many downloads, beside the writer's own.
    int leaked = 0;
    QTimer leak;
    QObject::connect(&leak, &QTimer::timeout, [&] {
        while (window.batch.totalCount() / QV_SOAK_LEAK_EVERY > leaked) {
            if (::open((dir + "log/records.jsonl").c_str(), O_RDONLY | O_CLOEXEC) < 0) break;
            ++leaked;
        }
    });
    leak.start(kRingWatchMs);
#endif

    const auto startTime = std::chrono::steady_clock::now();
    std::printf("soak: %d channels, %.1f min, a %d KiB image\n", options.channels, options.minutes, options.imageKib);
    std::printf("%8s %9s %9s %10s %10s %5s %7s %9s %9s %11s %9s\n", "seconds", "RSS KiB", "ring KiB", "heap used",
                "heap free", "fds", "threads", "success", "total", "chips done", "chip ok");
    // Judges the process and the counters by `sample`; `last` after the
    // batch ended.
    const auto judge = [&](ProcessSample sample, bool last) {
        readStatus(sample);
        chips.update();
        const long seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime).count();
        std::printf("%8ld %9ld %9ld %10ld %10ld %5d %7d %9d %9d %11ld %9ld%s\n", seconds, sample.rssKib, ringKib(),
                    sample.heapUsedKib, sample.heapFreeKib, sample.descriptors, sample.threads,
                    window.batch.successCount(), window.batch.totalCount(), chips.ended, chips.completed,
                    last ? "  (batch stopped)" : "");
        std::fflush(stdout);
        if (std::labs(window.batch.successCount() - chips.completed) > options.channels ||
            std::labs(window.batch.totalCount() - chips.ended) > options.channels) {
            fail("the counters (" + std::to_string(window.batch.successCount()) + " of " +
                 std::to_string(window.batch.totalCount()) + ") disagree with the chips (" +
                 std::to_string(chips.completed) + " of " + std::to_string(chips.ended) + ")");
        }
        if (last) return;
        if (samples.empty()) {
            firstRingKib = ringKib();
            firstRememberedChips = rememberedChips();
        } else {
            const ProcessSample& first = samples.front();
            const std::vector<Descriptor> grown = leftOpen(first, samples.back(), sample);
            if (!grown.empty()) {
                fail("descriptors grew from " + std::to_string(first.descriptors) + " to " +
                     std::to_string(sample.descriptors) + "; held open since the sample before: " + describe(grown));
            }
            if (sample.threads > first.threads) {
                fail("threads grew from " + std::to_string(first.threads) + " to " + std::to_string(sample.threads));
            }
            // Beside the rings, the station figures grow: they remember up
            // to kChipsRemembered chips by CSN (every download here is a new
            // chip), kFiguresBytesPerChip each at most. Memory in use may grow
            // by that alone, resident memory by that and the ring pages.
            const long figuresKib = (rememberedChips() - firstRememberedChips) * kFiguresBytesPerChip / 1024;
            const long slack = std::max(kRssSlackKib, static_cast<long>(first.rssKib * kRssSlackShare));
            const long allowed = first.rssKib + (ringKib() - firstRingKib) + figuresKib + slack;
            if (sample.rssKib > allowed) {
                fail("resident memory grew from " + std::to_string(first.rssKib) + " KiB to " +
                     std::to_string(sample.rssKib) + " KiB, " + std::to_string(allowed) + " KiB allowed");
            }
            if (sample.heapUsedKib > first.heapUsedKib + figuresKib + slack) {
                fail("memory in use grew from " + std::to_string(first.heapUsedKib) + " KiB to " +
                     std::to_string(sample.heapUsedKib) + " KiB, " +
                     std::to_string(first.heapUsedKib + figuresKib + slack) + " KiB allowed");
            }
            // Only the first and the latest sample's descriptors are looked
            // at again; the soak's own memory must not grow with its length.
            if (samples.size() > 1) {
                samples.back().seen.clear();
                samples.back().held.clear();
                samples.back().seen.shrink_to_fit();
                samples.back().held.shrink_to_fit();
            }
        }
        samples.push_back(std::move(sample));
    };
    // Each sample looks at the descriptors kLooks times, kLookGapMs apart,
    // without holding up the window thread in between.
    ProcessSample sampling;
    int looks = 0;
    QTimer lookTimer;
    lookTimer.setSingleShot(true);
    QObject::connect(&lookTimer, &QTimer::timeout, [&] {
        lookAtDescriptors(sampling, looks == 0);
        if (++looks < kLooks) {
            lookTimer.start(kLookGapMs);
            return;
        }
        looks = 0;
        judge(std::exchange(sampling, ProcessSample{}), false);
        if (!failures.empty() && !options.keepGoing) application.quit();
    });
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { lookTimer.start(0); });
    sampler.start(kSampleMs);
    // Whether the batch ran to the end is read before quitting: quitting
    // closes the window, and closing stops the batch.
    bool wasRunning = false;
    QTimer::singleShot(static_cast<int>(options.minutes * 60'000) + 500, &application, [&] {
        wasRunning = window.batch.downloading();
        QApplication::quit();
    });
    application.exec();

    window.closePortsAndDropMessages();
    ::kill(sim, SIGTERM);
    ::waitpid(sim, nullptr, 0);
    ProcessSample end;
    lookAtDescriptors(end, true);
    judge(std::move(end), true);
    if (!wasRunning) fail("the batch was not running");
    if (samples.size() < 2) fail("fewer than two samples");
    if (!samples.empty()) {
        const auto maxOf = [&samples](auto field) {
            long most = 0;
            for (const ProcessSample& s : samples) most = std::max(most, static_cast<long>(s.*field));
            return most;
        };
        // A download the chip did not complete is not a failure of the soak
        // by itself (a machine that stalls the tool for long enough makes a
        // chip start over); the counters must account for it all the same.
        std::printf(
            "soak, %d channels: %.1f min, %d downloads counted (%d succeeded), chips: %ld ended, %ld "
            "completed, %ld not (up to %d of them cut short by the end of the soak)\n",
            options.channels, options.minutes, window.batch.totalCount(), window.batch.successCount(), chips.ended,
            chips.completed, chips.ended - chips.completed, options.channels);
        std::printf(
            "soak, %d channels: RSS %ld KiB first, %ld KiB last, %ld KiB most; the rings %ld KiB first, %ld KiB "
            "last; heap in use %ld KiB first, %ld KiB last, %ld KiB most; heap free %ld KiB first, %ld KiB "
            "last, %ld KiB most\n",
            options.channels, samples.front().rssKib, samples.back().rssKib, maxOf(&ProcessSample::rssKib),
            firstRingKib, ringKib(), samples.front().heapUsedKib, samples.back().heapUsedKib,
            maxOf(&ProcessSample::heapUsedKib), samples.front().heapFreeKib, samples.back().heapFreeKib,
            maxOf(&ProcessSample::heapFreeKib));
        std::printf("soak, %d channels: descriptors %d first, %d last, %ld most; threads %d first, %d last, %ld most\n",
                    options.channels, samples.front().descriptors, samples.back().descriptors,
                    maxOf(&ProcessSample::descriptors), samples.front().threads, samples.back().threads,
                    maxOf(&ProcessSample::threads));
    }
    if (failures.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    } else {
        std::printf("soak: the logs are in %slog/ and %s\n", dir.c_str(), simLog.c_str());
    }
    std::printf("soak, %d channels: %s\n", options.channels, failures.empty() ? "passed" : "FAILED");
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
