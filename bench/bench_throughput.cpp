// bench_throughput: how close the tool's command-line mode comes to what the
// serial line allows, from 1 to 100 channels. Prints one table.
//
// Simulated chips run in their own process (quorvel_chip_sim) on
// pseudo-terminals published in a program directory's ports/; the tool is
// copied into that directory, so it finds them as COM<n>. For each line rate
// and channel count the same chips serve the reference host and then the
// tool, one after the other; every run must end with each chip reporting a
// completed download.
//
//   bench_throughput [--quick] [--bin DIR] [--work DIR] [--keep] [--repeat K]
//                    [--no-tool] [--no-syscalls]
#include "bench/child_process.h"
#include "bench/ideal_time.h"
#include "bench/proc_cpu.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qv::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The same word goes to the simulator as "--timing 0x0014" and into every ideal time computed
// here, so the ideal and the simulated chips agree.
constexpr std::uint16_t kTimingWord = 0x0014;  // 20 ms receive time-out, x1
// The simulator numbers its ports from COM3 upward, and the runs take names from the list it
// prints rather than computing them.
constexpr int kFirstCom = 3;

// Defaults are those of a full run. main changes them for --quick and the other options, then
// fills scheduling and loadAtStart before any measurement.
struct Settings {
    bool quick = false;
    bool keep = false;
    bool withTool = true;
    bool realtime = true;
    // The tool writes its records file and its metrics file as a station
    // does; the cost of each is measured apart (--no-costs leaves that out).
    bool records = true;
    bool metrics = true;
    bool measureCosts = true;
    std::string scheduling;  // how the processes were scheduled, for the table
    std::string loadAtStart;
    int repeat = 0;  // 0: 2 in a full run, 1 in a quick one
    std::string binDir;
    std::string workDir;
    // measure starts one simulator with the largest of these counts, and each row uses the first n
    // of its ports.
    std::vector<int> pacedChannels{1, 8, 32, 100};
    std::vector<long> bauds{921600, 2000000};
    std::vector<int> unpacedChannels{8, 100};
    // A 1 MiB image by default; --quick lowers it to 256 KiB, and the strace image from 256 KiB to
    // 64 KiB.
    std::size_t imageBytes = 1u << 20;
    // The system-call count: a separate unpaced run under strace, which slows
    // every call down, so with a smaller image.
    bool countSyscalls = true;
    int syscallChannels = 100;
    std::size_t syscallImageBytes = 256u << 10;
};

// System calls of one run, counted by `strace -c -f`.
struct SyscallCount {
    // Set only when strace's summary has a positive total; countSyscalls clears it again when the
    // traced run itself failed.
    bool ok = false;
    std::string problem;
    double calls = 0;
    double replies = 0;                                   // data-packet replies in the run
    std::vector<std::pair<std::string, double>> busiest;  // most frequent calls, most first
};

// What one process's run measured. ok needs exit status 0 and exactly one new completion report
// from the simulator for each channel.
struct Run {
    double wall = 0;
    double cpu = 0;
    double userCpu = 0;
    double systemCpu = 0;
    // Average cores over the sampled time; these two stay 0 when the child gave no samples.
    double mainThreadCores = 0;
    double otherThreadsCores = 0;
    double simCpu = 0;
    double waitAll = 0;   // run-queue seconds of all the process's threads
    double waitMain = 0;  // of its main thread (the tool's window thread)
    double simWait = 0;   // of the simulator during the run
    long peakRssKiB = 0;
    long contextSwitches = 0;
    bool ok = false;
    std::string problem;
};

// One channel count at one line rate. tool stays empty with --no-tool, and printTable skips the
// tool columns and targets for it.
struct Row {
    int channels = 0;
    long baud = 0;  // 0: unpaced
    // Seconds from idealDownloadTime. Unpaced rows (baud 0) take it at 2000000 baud, and there it
    // only bounds the run's time limit.
    double ideal = 0;
    Run reference;
    std::optional<Run> tool;
};

// Exits with status 1, the same status as a failed measurement; the scratch directory is left in
// place.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_throughput: %s\n", why.c_str());
    std::exit(1);
}

// readlink does not end the path with a zero, so one byte is held back for the terminator written
// at n. A failed readlink stops the program.
std::string selfDirectory() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) die("cannot find my own directory");
    path[n] = '\0';
    return fs::path(path).parent_path().string();
}

// A file that cannot be opened yields no characters, so it reads as empty text.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts every line in the simulator's error output holding both ": download " and " completed:".
// The count grows over the simulator's whole life, so runOnce works with differences.
std::size_t countCompleted(const std::string& simErrPath) {
    std::istringstream lines(readFile(simErrPath));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(": download ") != std::string::npos && line.find(" completed:") != std::string::npos) ++count;
    }
    return count;
}

// A fixed seed makes the same bytes for a given size in every run and every invocation. A failed
// write stops the program.
void writeImage(const std::string& path, std::size_t size) {
    std::mt19937 random(20240601);
    std::vector<char> bytes(size);
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + path);
}

// Every key written, so that none reads as 0 for being missing.
void writeToolConfig(const std::string& programDir, bool twoMegabaud) {
    // Truncated and rewritten before each tool run, so the counters start at 0 again and
    // baud_is_2m follows the run's rate.
    std::ofstream ini(programDir + "/QVZurazUvirer.ini", std::ios::trunc);
    ini << "[MainConfig Setting]\n"
        << "filePath=\nbatchSize=4\ntimeOutMs=5000\nallowChooseFile=1\nsignAppFileName=\n"
        << "downloadsGapTimeSecond=1\njitterBuffer=0\nbaud_is_2m=" << (twoMegabaud ? 1 : 0) << "\n"
        << "debug=0\nsuccessCount=0\ntotalCount=0\nenableCOM=\n";
    if (!ini) die("cannot write the tool's configuration");
}

// Runs the chip simulator with `chips` ports in the program directory for the length of one
// measure, measureCosts or countSyscalls call. Its completion count and CPU time only grow across
// runs, so callers subtract the values from before.
class SimProcess {
public:
    SimProcess(const Settings& settings, const std::string& programDir, int chips, long baud)
        : errPath_(settings.workDir + "/sim-" + std::to_string(baud) + ".err") {
        std::vector<std::string> argv{settings.binDir + "/quorvel_chip_sim",
                                      "--dir",
                                      programDir,
                                      "--count",
                                      std::to_string(chips),
                                      "--first-com",
                                      std::to_string(kFirstCom),
                                      "--usb",
                                      "uart",
                                      "--timing",
                                      "0x0014"};
        // With baud 0 no --baud is passed.
        if (baud > 0) {
            argv.push_back("--baud");
            argv.push_back(std::to_string(baud));
        }
        // The child gets the write end. The parent closes its own copy so that fgets sees end of
        // file if the simulator exits early, instead of waiting forever.
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) die("pipe failed");
        started_ = Clock::now();
        pid_ = spawnChild(argv, "", "", errPath_, pipeFds[1]);
        ::close(pipeFds[1]);
        // The simulator prints its ports once they are all published.
        FILE* out = ::fdopen(pipeFds[0], "r");
        char line[64];
        // One port name a line, until `chips` names or end of file. Fewer names than chips stops
        // the program and shows the simulator's error output.
        while (static_cast<int>(ports_.size()) < chips && std::fgets(line, sizeof line, out) != nullptr) {
            std::string name(line);
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
            ports_.push_back(name);
        }
        std::fclose(out);
        if (static_cast<int>(ports_.size()) != chips) {
            die("the chip simulator did not start: " + readFile(errPath_));
        }
    }
    ~SimProcess() { stop(); }

    double stop() {
        // After the first stop pid_ is -1, so a later call, the destructor's included, only
        // returns the CPU time already taken.
        if (pid_ <= 0) return totalCpu_;
        ::kill(pid_, SIGTERM);
        // Waits up to 10 seconds for the child to end after SIGTERM; its total CPU time comes from
        // that result.
        const ChildResult r = waitChild(pid_, Clock::now(), std::chrono::seconds(10), false);
        pid_ = -1;
        totalCpu_ = r.cpuSeconds();
        return totalCpu_;
    }
    double cpu() const { return processCpuSeconds(pid_); }
    double runQueueWait() const { return totalRunQueueWait(pid_); }
    std::size_t completed() const { return countCompleted(errPath_); }
    // The first n names in the order the simulator printed them; n must not exceed the count the
    // simulator was started with.
    std::vector<std::string> ports(int n) const { return {ports_.begin(), ports_.begin() + n}; }

private:
    std::string errPath_;
    pid_t pid_ = -1;
    Clock::time_point started_;
    std::vector<std::string> ports_;
    double totalCpu_ = 0;
};

// Starts one process, waits for it within a limit, and copies the child's figures into a Run. It
// then checks the simulator's completion reports.
Run runOnce(const std::vector<std::string>& argv, const std::string& directory, const std::string& logBase,
            const SimProcess& sim, int channels, double ideal) {
    // Snapshots taken before the start, so the differences below belong to this run only.
    const std::size_t before = sim.completed();
    const double simBefore = sim.cpu();
    const double simWaitBefore = sim.runQueueWait();
    const auto started = Clock::now();
    const pid_t pid = spawnChild(argv, directory, logBase + ".out", logBase + ".err");
    // Three times the ideal plus 60 seconds. For example, an ideal of 10 s gives 30000 + 60000 =
    // 90000 ms.
    const auto limit = std::chrono::milliseconds(static_cast<long long>(ideal * 3000) + 60000);
    const ChildResult r = waitChild(pid, started, limit, true);
    Run run;
    run.simCpu = sim.cpu() - simBefore;
    run.simWait = sim.runQueueWait() - simWaitBefore;
    run.waitAll = r.runQueueWaitSeconds;
    run.waitMain = r.mainThreadWaitSeconds;
    run.wall = r.wallSeconds;
    run.cpu = r.cpuSeconds();
    run.userCpu = r.userSeconds;
    run.systemCpu = r.systemSeconds;
    run.peakRssKiB = r.peakRssKiB;
    run.contextSwitches = r.contextSwitches;
    if (r.sampledSeconds > 0) {
        run.mainThreadCores = r.mainThreadCores();
        // The other threads' share is the sampled process CPU minus the main thread's CPU, divided
        // by the sampled seconds.
        run.otherThreadsCores = (r.processCpuSecondsSampled - r.mainThreadCpuSeconds) / r.sampledSeconds;
    }
    // The chips report each download's end on the simulator's error output;
    // give the last report a moment to be written.
    std::size_t done = 0;
    // Polls every 10 ms, at most 100 times (about one second), and stops as soon as each channel
    // has a new completion.
    for (int i = 0; i < 100 && (done = sim.completed() - before) < static_cast<std::size_t>(channels); ++i) {
        ::usleep(10000);
    }
    // Exit status 0 alone is not enough: the completion count must equal the channel count.
    run.ok = r.exitStatus == 0 && done == static_cast<std::size_t>(channels);
    if (!run.ok) {
        std::ostringstream why;
        why << (r.timedOut ? "timed out" : "exit status " + std::to_string(r.exitStatus)) << ", " << done << " of "
            << channels << " chips completed (see " << logBase << ".*)";
        run.problem = why.str();
    }
    return run;
}

// The faster of two runs; a failed run counts only when no run succeeded.
Run better(const Run& a, const Run& b) {
    // A success beats a failure. Between two of the same kind the shorter wall time wins, and on
    // equal times a wins.
    if (a.ok != b.ok) return a.ok ? a : b;
    return a.wall <= b.wall ? a : b;
}

// The program's path through PATH; empty when it is not there.
std::string findProgram(const std::string& name) {
    // With PATH unset, /usr/bin and /bin are searched. An empty entry stands for the current
    // directory, and the first executable found wins.
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Reads the summary table strace -c writes: the calls of every system call
// and the total.
SyscallCount parseStraceSummary(const std::string& text) {
    SyscallCount count;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        // "% time  seconds  usecs/call  calls  [errors]  name"
        if (words.size() < 5 || words[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        const double calls = std::atof(words[3].c_str());
        // The "total" row sets the whole count, and ok only when it is above 0. Every other row is
        // one system call by name.
        if (words.back() == "total") {
            count.calls = calls;
            count.ok = calls > 0;
        } else {
            count.busiest.emplace_back(words.back(), calls);
        }
    }
    // Sorted most calls first and cut to six.
    std::sort(count.busiest.begin(), count.busiest.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    if (count.busiest.size() > 6) count.busiest.resize(6);
    if (!count.ok) count.problem = "no strace summary";
    return count;
}

// The whole measurement: settings, rows in the order measured, and the optional system-call and
// cost results. printTable reads all of it.
struct Bench {
    Settings settings;
    std::string programDir;
    std::string imagePath;
    std::vector<Row> rows;
    // Simulator CPU by line rate, 0 for unpaced. Each measure call writes its own entry when its
    // simulator stops.
    std::map<long, double> simTotalCpu;
    std::optional<SyscallCount> referenceCalls;
    std::optional<SyscallCount> toolCalls;
    // The unpaced run at the most channels with the records file and the
    // metrics file each left out, to show what each costs.
    struct Costs {
        int channels = 0;
        Run both, noRecords, noMetrics;
    };
    std::optional<Costs> costs;

    // What the tool writes beside its download log.
    struct Outputs {
        bool records;
        bool metrics;
    };

    // Baud 0 is passed to the reference host as 921600, since it always takes a rate; the port
    // names are the simulator's first n.
    std::vector<std::string> referenceCommand(const SimProcess& sim, int n, long baud, const std::string& image) const {
        std::vector<std::string> argv{
            settings.binDir + "/bench_reference_host", "--dir", programDir, "--image", image, "--baud",
            std::to_string(baud == 0 ? 921600 : baud)};
        for (const std::string& port : sim.ports(n)) argv.push_back(port);
        return argv;
    }

    std::vector<std::string> toolCommand(const SimProcess& sim, int n, double ideal, const std::string& image,
                                         Outputs outputs) const {
        // The tool's own time limit in whole seconds, three times the ideal plus 60. For example,
        // an ideal of 10.7 s gives 32 + 60 = 92.
        const int limitSeconds = static_cast<int>(ideal * 3) + 60;
        std::vector<std::string> argv{programDir + "/quorvel_batch_download_tool", "-port"};
        for (const std::string& port : sim.ports(n)) argv.push_back(port);
        for (const std::string& a : {std::string("-f"), image, std::string("-timeout"), std::to_string(limitSeconds)}) {
            argv.push_back(a);
        }
        // With records on nothing is added; off passes -records with an empty value. Metrics on
        // points -metrics into the program directory.
        if (!outputs.records) {
            argv.push_back("-records");
            argv.push_back("");
        }
        if (outputs.metrics) {
            argv.push_back("-metrics");
            argv.push_back(programDir + "/quorvel-bench.prom");
        }
        return argv;
    }

    // The reference host runs in the current directory, while the tool below runs in the program
    // directory.
    Run reference(const SimProcess& sim, int n, long baud, double ideal, int attempt) {
        return runOnce(referenceCommand(sim, n, baud, imagePath), "", logBase("reference", baud, n, attempt), sim, n,
                       ideal);
    }

    Outputs outputs() const { return {settings.records, settings.metrics}; }

    Run tool(const SimProcess& sim, int n, long baud, double ideal, int attempt, Outputs written,
             const char* who = "tool") {
        // Rewritten before every tool run, with baud_is_2m set from 2000000 baud up.
        writeToolConfig(programDir, baud >= 2000000);
        const std::string log = logBase(who, baud, n, attempt);
        Run run = runOnce(toolCommand(sim, n, ideal, imagePath, written), programDir, log, sim, n, ideal);
        // The tool starts its logs afresh at every run: keep this run's.
        std::error_code ignored;
        // The log directory is moved under this run's name. A failed rename is ignored, and the
        // run's result stands.
        fs::rename(programDir + "/log", log + ".log", ignored);
        return run;
    }

    // For example, the tool's second attempt at 921600 baud with 8 channels gives
    // workDir/tool-921600-8ch-2. Attempts are counted from 1 here.
    std::string logBase(const char* who, long baud, int n, int attempt) const {
        return settings.workDir + "/" + who + "-" + (baud ? std::to_string(baud) : std::string("unpaced")) + "-" +
               std::to_string(n) + "ch-" + std::to_string(attempt + 1);
    }

    // Reference host and tool take turns on the same chips, so that a change
    // in the machine's load falls on both.
    void measure(long baud, const std::vector<int>& counts) {
        // One simulator for the whole list, started with its largest count.
        SimProcess sim(settings, programDir, *std::max_element(counts.begin(), counts.end()), baud);
        for (int n : counts) {
            Row row;
            row.channels = n;
            row.baud = baud;
            // Unpaced, the ideal only bounds the run's length.
            row.ideal = idealDownloadTime(settings.imageBytes, baud == 0 ? 2000000 : baud, kTimingWord).seconds();
            std::fprintf(stderr, "  %s, %d channel%s:", baud ? (std::to_string(baud) + " baud").c_str() : "unpaced", n,
                         n == 1 ? "" : "s");
            // The first attempt sets the row and later ones keep the better run. The reference
            // host and the tool alternate within each attempt.
            for (int attempt = 0; attempt < settings.repeat; ++attempt) {
                const Run ref = reference(sim, n, baud, row.ideal, attempt);
                row.reference = attempt == 0 ? ref : better(row.reference, ref);
                std::fprintf(stderr, " reference %.3f s%s", ref.wall, ref.ok ? "" : " (failed)");
                if (settings.withTool) {
                    const Run t = tool(sim, n, baud, row.ideal, attempt, outputs());
                    row.tool = attempt == 0 ? t : better(*row.tool, t);
                    std::fprintf(stderr, ", tool %.3f s%s;", t.wall, t.ok ? "" : " (failed)");
                }
            }
            std::fprintf(stderr, "\n");
            rows.push_back(row);
        }
        // The simulator's total CPU time at this rate, taken when it stops.
        simTotalCpu[baud] = sim.stop();
    }

    // The tool unpaced at `n` channels with both files, without the records
    // file and without the metrics file, taking turns; the best of each.
    void measureCosts(int n) {
        // Its own unpaced simulator with exactly n chips.
        SimProcess sim(settings, programDir, n, 0);
        const double ideal = idealDownloadTime(settings.imageBytes, 2000000, kTimingWord).seconds();
        Costs c;
        c.channels = n;
        std::fprintf(stderr, "  records and metrics, unpaced, %d channels:", n);
        for (int attempt = 0; attempt < settings.repeat; ++attempt) {
            // Each attempt runs all three in the same order, so drift in the machine's load falls
            // on each of them. better keeps the best by wall time, while the progress line and the
            // table print CPU seconds.
            const Run both = tool(sim, n, 0, ideal, attempt, {true, true}, "tool-both");
            const Run noRecords = tool(sim, n, 0, ideal, attempt, {false, true}, "tool-no-records");
            const Run noMetrics = tool(sim, n, 0, ideal, attempt, {true, false}, "tool-no-metrics");
            c.both = attempt == 0 ? both : better(c.both, both);
            c.noRecords = attempt == 0 ? noRecords : better(c.noRecords, noRecords);
            c.noMetrics = attempt == 0 ? noMetrics : better(c.noMetrics, noMetrics);
            std::fprintf(stderr, " both %.2f s, no records %.2f s, no metrics %.2f s;", both.cpu, noRecords.cpu,
                         noMetrics.cpu);
        }
        std::fprintf(stderr, "\n");
        costs = c;
        sim.stop();
    }

    // One unpaced run each of the reference host and the tool under
    // `strace -c -f`, for the system calls per data-packet reply. The count
    // covers the whole run (start, identity, the blocks before the data), so
    // it is a little above what one reply costs.
    void countSyscalls(const std::string& strace) {
        const int n = settings.syscallChannels;
        const std::string image = settings.workDir + "/syscall-image.bin";
        writeImage(image, settings.syscallImageBytes);
        const double ideal = idealDownloadTime(settings.syscallImageBytes, 2000000, kTimingWord).seconds();
        // Total replies: packets per image times the channel count. Each summary's calls are
        // divided by this.
        const double replies = static_cast<double>(packetCount(settings.syscallImageBytes)) * n;
        SimProcess sim(settings, programDir, n, 0);
        std::fprintf(stderr, "  system calls, unpaced, %d channels:", n);
        // strace -c -f runs the command with all its threads and children and writes its summary
        // to base.txt. The ideal is raised twentyfold because tracing slows every call, so
        // runOnce's limit becomes sixty times the ideal plus 60 seconds.
        auto traced = [&](const char* who, std::vector<std::string> argv, const std::string& directory) {
            const std::string base = settings.workDir + "/strace-" + who;
            argv.insert(argv.begin(), {strace, "-c", "-f", "-o", base + ".txt"});
            const Run run = runOnce(argv, directory, base, sim, n, ideal * 20);
            SyscallCount count = parseStraceSummary(readFile(base + ".txt"));
            count.replies = replies;
            // A failed run marks the count as not ok even when the summary was read, and its
            // problem replaces strace's.
            if (!run.ok) {
                count.ok = false;
                count.problem = run.problem;
            }
            std::fprintf(stderr, " %s %.1f per reply%s;", who, count.calls / replies, count.ok ? "" : " (failed)");
            return count;
        };
        referenceCalls = traced("reference", referenceCommand(sim, n, 0, image), "");
        if (settings.withTool) {
            writeToolConfig(programDir, true);
            toolCalls = traced("tool", toolCommand(sim, n, ideal * 20, image, outputs()), programDir);
            std::error_code ignored;
            // The traced tool run's logs are not kept.
            fs::remove_all(programDir + "/log", ignored);
        }
        std::fprintf(stderr, "\n");
    }
};

// Prints the table and the targets; returns how many targets were missed.
int printTable(const Bench& bench) {
    int missed = 0;
    // Returns the met or missed text and counts a miss, so each target printed below adds to the
    // returned total.
    const auto verdict = [&missed](bool met, const char* metText, const char* missedText) {
        missed += met ? 0 : 1;
        return met ? metText : missedText;
    };
    const Settings& s = bench.settings;
    std::printf(
        "\nImage: %zu KiB unsigned .bin, Q8-series chips in debug stage (timing word 0x%04X), "
        "no extra files, no chip turnaround.\n",
        s.imageBytes / 1024, kTimingWord);
    std::printf("The tool writes its records file %s and its metrics file %s.\n", s.records ? "(on)" : "(off)",
                s.metrics ? "(on, every 10 s and at exit)" : "(off)");
    std::printf("Times are wall seconds from start to exit of the process; %s.\n",
                s.repeat > 1 ? ("the best of " + std::to_string(s.repeat) + " runs").c_str() : "one run each");
    std::printf("Simulator, reference host and tool ran at %s.\n", s.scheduling.c_str());
    std::printf(
        "CPU columns: the reference host's CPU seconds, the tool's user+system seconds; then cores\n"
        "used on average (1.00 = one core busy) during the tool's run by its window thread, its\n"
        "other threads (serial I/O) and the simulator.\n");
    for (long baud : s.bauds) {
        std::printf("\nPaced at %ld baud (10 bits a byte)\n", baud);
        std::printf("%4s %8s %8s %8s %10s %9s | %7s %11s %9s %7s %7s %7s %8s\n", "ch", "ideal", "ref", "tool",
                    "ideal/tool", "ref/tool", "ref CPU", "tool CPU s", "ms a chip", "window", "I/O", "sim", "RSS MiB");
        // Each paced table shows only the rows of its own rate.
        for (const Row& r : bench.rows) {
            if (r.baud != baud) continue;
            std::printf("%4d %8.3f %8.3f", r.channels, r.ideal, r.reference.wall);
            if (r.tool) {
                const Run& t = *r.tool;
                // "ms a chip" is tool CPU seconds times 1000 divided by channels; for example, 2.4
                // s at 8 channels gives 300.0. The sim column is simulator CPU over the tool's
                // wall time, in cores.
                std::printf(" %8.3f %10.3f %9.3f | %7.2f %5.2f+%5.2f %9.1f %7.2f %7.2f %7.2f %8.1f", t.wall,
                            r.ideal / t.wall, r.reference.wall / t.wall, r.reference.cpu, t.userCpu, t.systemCpu,
                            t.cpu * 1000 / r.channels, t.mainThreadCores, t.otherThreadsCores, t.simCpu / t.wall,
                            t.peakRssKiB / 1024.0);
            }
            // A successful reference run has an empty problem, so only the newline is printed.
            std::printf("%s%s\n", r.reference.ok ? "" : "  REFERENCE FAILED: ", r.reference.problem.c_str());
            if (r.tool && !r.tool->ok) std::printf("     TOOL FAILED: %s\n", r.tool->problem.c_str());
        }
    }
    if (!s.unpacedChannels.empty()) {
        std::printf("\nUnpaced pseudo-terminals (as fast as the processes go)\n");
        std::printf("%4s %10s %10s %9s %12s %11s %12s | %7s %7s %7s %8s | %s\n", "ch", "ref pkt/s", "tool pkt/s",
                    "tool/ref", "tool CPU s", "ref s/MiB", "tool s/MiB", "window", "I/O", "sim", "RSS MiB",
                    "switches/reply ref, tool");
        // Unpaced throughput counts packets: packets per image times channels, over wall seconds.
        // The switches columns divide context switches by the same total.
        const double packetsPerChannel = static_cast<double>(packetCount(s.imageBytes));
        const double mibPerChannel = static_cast<double>(s.imageBytes) / (1 << 20);
        for (const Row& r : bench.rows) {
            if (r.baud != 0) continue;
            const double packets = packetsPerChannel * r.channels;
            std::printf("%4d %10.0f", r.channels, packets / r.reference.wall);
            if (r.tool) {
                const Run& t = *r.tool;
                const double mib = mibPerChannel * r.channels;
                std::printf(" %10.0f %9.3f %12.2f %11.3f %12.3f | %7.2f %7.2f %7.2f %8.1f | %.2f, %.2f",
                            packets / t.wall, r.reference.wall / t.wall, t.cpu, r.reference.cpu / mib, t.cpu / mib,
                            t.mainThreadCores, t.otherThreadsCores, t.simCpu / t.wall, t.peakRssKiB / 1024.0,
                            static_cast<double>(r.reference.contextSwitches) / packets,
                            static_cast<double>(t.contextSwitches) / packets);
            }
            std::printf("%s%s\n", r.reference.ok ? "" : "  REFERENCE FAILED: ", r.reference.problem.c_str());
            if (r.tool && !r.tool->ok) std::printf("     TOOL FAILED: %s\n", r.tool->problem.c_str());
        }
    }

    // Time spent runnable but without a CPU: on a busy machine this, not the
    // program, is where wall time beyond the ideal goes.
    std::printf("\nWaiting for a CPU (run-queue seconds, summed over the threads)\n");
    std::printf("%8s %4s | %8s %10s | %8s %8s %10s\n", "rate", "ch", "ref", "sim (ref)", "window", "I/O", "sim (tool)");
    for (const Row& r : bench.rows) {
        std::printf("%8s %4d | %8.2f %10.2f", r.baud ? std::to_string(r.baud).c_str() : "unpaced", r.channels,
                    r.reference.waitAll, r.reference.simWait);
        if (r.tool) {
            // The I/O column is all threads' wait minus the window thread's.
            std::printf(" | %8.2f %8.2f %10.2f", r.tool->waitMain, r.tool->waitAll - r.tool->waitMain, r.tool->simWait);
        }
        std::printf("\n");
    }

    // Without the tool there are no tool targets, so nothing has been missed.
    if (!s.withTool) return missed;
    // Memory: the largest paced run, and what each channel adds beyond one.
    const Row* one = nullptr;
    const Row* most = nullptr;
    for (const Row& r : bench.rows) {
        // Memory is compared only within the first paced rate: one is its row with the fewest
        // channels, most the row with the most.
        if (r.baud != s.bauds.front() || !r.tool) continue;
        if (!one || r.channels < one->channels) one = &r;
        if (!most || r.channels > most->channels) most = &r;
    }
    // The per-channel growth is the peak difference over the channel difference. For example, 2048
    // KiB at 1 channel and 6144 KiB at 100 give 4.0 / 99 ≈ 0.04 MiB.
    if (one && most) {
        std::printf(
            "\nTool peak memory: %.1f MiB with %d channel%s, %.1f MiB with %d; %.1f MiB per channel "
            "(whole peak / channels), %.2f MiB each channel beyond the first\n",
            one->tool->peakRssKiB / 1024.0, one->channels, one->channels == 1 ? "" : "s",
            most->tool->peakRssKiB / 1024.0, most->channels, most->tool->peakRssKiB / 1024.0 / most->channels,
            most->channels > one->channels
                ? (most->tool->peakRssKiB - one->tool->peakRssKiB) / 1024.0 / (most->channels - one->channels)
                : 0.0);
    }

    std::printf("\nTargets:\n");
    // Every paced row must reach reference/tool at least 0.98. Reference/ideal is judged against
    // 0.97 only at 921600 baud with up to 32 channels and is printed bare elsewhere.
    for (const Row& r : bench.rows) {
        if (r.baud == 0 || !r.tool) continue;
        const double refRatio = r.reference.wall / r.tool->wall;
        const double refIdeal = r.ideal / r.reference.wall;
        std::printf("  %7ld baud %3d ch: reference/tool %.3f %s 0.98; reference/ideal %.3f", r.baud, r.channels,
                    refRatio, verdict(refRatio >= 0.98, ">=", "<  MISSED"), refIdeal);
        if (r.baud == 921600 && r.channels <= 32) std::printf(" %s 0.97", verdict(refIdeal >= 0.97, ">=", "<  MISSED"));
        std::printf("\n");
    }
    for (const Row& r : bench.rows) {
        if (r.baud != 0 || !r.tool) continue;
        const double ratio = r.reference.wall / r.tool->wall;
        // The reference CPU is floored at 1e-9, so a zero reading does not divide by zero.
        const double cpuRatio = r.tool->cpu / std::max(r.reference.cpu, 1e-9);
        std::printf(
            "  unpaced %3d ch: tool/reference packets per second %.3f %s 0.95; CPU per MiB tool/reference "
            "%.2f %s 1.2",
            r.channels, ratio, verdict(ratio >= 0.95, ">=", "<  MISSED"), cpuRatio,
            verdict(cpuRatio <= 1.2, "<=", ">  MISSED"));
        // The context-switch target is judged only on the 8-channel unpaced row.
        if (r.channels == 8) {
            const double perReply =
                static_cast<double>(r.tool->contextSwitches) / (packetCount(s.imageBytes) * r.channels);
            std::printf("; context switches per reply %.2f %s 1.2", perReply,
                        verdict(perReply <= 1.2, "<=", ">  MISSED"));
        }
        std::printf("\n");
    }
    if (most) {
        // The window-thread target applies to the paced rows at most's channel count, at every
        // rate. Memory is judged on most alone, against 10 MiB = 10240 KiB.
        for (const Row& r : bench.rows) {
            if (r.baud == 0 || !r.tool || r.channels != most->channels) continue;
            std::printf(
                "  window thread at %d paced channels, %ld baud: %.2f of a core %s 0.25; tool CPU a chip %.1f ms\n",
                r.channels, r.baud, r.tool->mainThreadCores, verdict(r.tool->mainThreadCores < 0.25, "<", ">=  MISSED"),
                r.tool->cpu * 1000 / r.channels);
        }
        std::printf("  peak memory at %d channels: %.1f MiB %s 10\n", most->channels, most->tool->peakRssKiB / 1024.0,
                    verdict(most->tool->peakRssKiB <= 10 * 1024, "<=", ">  MISSED"));
    }
    auto printCalls = [&](const char* who, const std::optional<SyscallCount>& count) {
        if (!count) return;
        if (!count->ok) {
            std::printf("  %s: system calls not counted (%s)\n", who, count->problem.c_str());
            return;
        }
        std::printf("  %s: %.1f system calls per data-packet reply (%.0f calls, %.0f replies; most:", who,
                    count->calls / count->replies, count->calls, count->replies);
        // Each of the busiest calls is shown per reply as well.
        for (const auto& [name, calls] : count->busiest) std::printf(" %s %.1f", name.c_str(), calls / count->replies);
        std::printf(")\n");
    };
    if (bench.referenceCalls || bench.toolCalls) {
        std::printf("\nSystem calls, strace -c -f, unpaced, %d channels, %zu KiB image (whole run per reply):\n",
                    s.syscallChannels, s.syscallImageBytes / 1024);
        printCalls("reference", bench.referenceCalls);
        printCalls("tool", bench.toolCalls);
        // The 3.5-per-reply target counts only when the tool's count is ok.
        if (bench.toolCalls && bench.toolCalls->ok) {
            const double perReply = bench.toolCalls->calls / bench.toolCalls->replies;
            std::printf("  tool target: %.1f %s 3.5 per reply\n", perReply,
                        verdict(perReply <= 3.5, "<=", ">  MISSED"));
        }
    }
    if (bench.costs) {
        const auto& c = *bench.costs;
        const double packets = static_cast<double>(packetCount(s.imageBytes)) * c.channels;
        std::printf("\nRecords file and metrics file, unpaced, %d channels (tool CPU s, packets per second):\n",
                    c.channels);
        std::printf("  both on %.2f s, %.0f/s; records off %.2f s, %.0f/s; metrics off %.2f s, %.0f/s\n", c.both.cpu,
                    packets / c.both.wall, c.noRecords.cpu, packets / c.noRecords.wall, c.noMetrics.cpu,
                    packets / c.noMetrics.wall);
        // Each cost is the CPU with both files minus the CPU without that file, so a positive
        // value is what the file adds.
        std::printf("  cost of the records file %+.2f s CPU, of the metrics file %+.2f s CPU\n",
                    c.both.cpu - c.noRecords.cpu, c.both.cpu - c.noMetrics.cpu);
    }
    std::printf("\nSimulator CPU in all (its own process):");
    // The map is ordered by rate, so unpaced (0) comes first.
    for (const auto& [baud, cpu] : bench.simTotalCpu) {
        std::printf(" %s %.1f s;", baud ? (std::to_string(baud) + " baud").c_str() : "unpaced", cpu);
    }
    std::printf("\n");
    return missed;
}

// Comma-separated numbers read with atol, so an item that is no number becomes 0. The range checks
// in main then refuse it.
std::vector<long> numbers(const std::string& list) {
    std::vector<long> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::atol(item.c_str()));
    return out;
}

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "bench_throughput: %s\n"
                 "usage: bench_throughput [--quick] [--bin DIR] [--work DIR] [--keep] [--repeat K] [--no-tool]\n"
                 "                        [--channels N,N...] [--bauds B,B...] [--no-unpaced] [--no-syscalls]\n"
                 "  --quick     a short run: 256 KiB image, 1, 8 and 100 channels\n"
                 "  --bin DIR   where the tool, the chip simulator and bench_reference_host are\n"
                 "              (default: beside this program)\n"
                 "  --work DIR  scratch directory (default: a new one under /tmp, removed at the end)\n"
                 "  --keep      keep the scratch directory with every run's logs\n"
                 "  --repeat K  run each measurement K times (reference host and tool taking\n"
                 "              turns) and keep the fastest (default 2, with --quick 1)\n"
                 "  --no-tool   measure the reference host only\n"
                 "  --no-realtime  run everything at normal priority (by default the simulator,\n"
                 "              the reference host and the tool run at real-time priority when\n"
                 "              permitted, so that other work on the machine does not delay them)\n"
                 "  --channels  paced channel counts (default 1,8,32,100)\n"
                 "  --bauds     paced line rates (default 921600,2000000)\n"
                 "  --no-unpaced  leave out the unpaced runs\n"
                 "  --no-syscalls  leave out the system-call count (strace -c) of a separate\n"
                 "              unpaced 100-channel run\n"
                 "  --no-records  the tool writes no records file (-records \"\")\n"
                 "  --no-metrics  the tool writes no metrics file (by default it does, with -metrics)\n"
                 "  --no-costs  leave out the unpaced runs without records and without metrics\n",
                 why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Bench bench;
    Settings& s = bench.settings;
    std::vector<long> channels;
    std::vector<long> bauds;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Inside the lambda a missing value cannot return from main, so it prints usage and exits
        // with 2 itself.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(arg + " wants a value");
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--quick")
            s.quick = true;
        else if (arg == "--keep")
            s.keep = true;
        else if (arg == "--no-tool")
            s.withTool = false;
        else if (arg == "--no-realtime")
            s.realtime = false;
        else if (arg == "--bin")
            s.binDir = value();
        else if (arg == "--work")
            s.workDir = value();
        else if (arg == "--repeat")
            s.repeat = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--channels")
            channels = numbers(value());
        else if (arg == "--bauds")
            bauds = numbers(value());
        else if (arg == "--no-unpaced")
            s.unpacedChannels.clear();
        else if (arg == "--no-syscalls")
            s.countSyscalls = false;
        else if (arg == "--no-records")
            s.records = false;
        else if (arg == "--no-metrics")
            s.metrics = false;
        else if (arg == "--no-costs")
            s.measureCosts = false;
        else
            return usage("unknown argument " + arg);
    }
    // repeat 0 means --repeat was not given; an explicit value was already raised to at least 1.
    if (s.repeat == 0) s.repeat = s.quick ? 1 : 2;
    // Quick sizes are set before --channels and --bauds are applied, so explicit lists win.
    // Unpaced counts change only if --no-unpaced did not clear them.
    if (s.quick) {
        s.pacedChannels = {1, 8, 100};
        if (!s.unpacedChannels.empty()) s.unpacedChannels = {8, 100};
        s.imageBytes = 256u << 10;
        s.syscallImageBytes = 64u << 10;
    }
    if (!channels.empty()) s.pacedChannels = std::vector<int>(channels.begin(), channels.end());
    if (!bauds.empty()) s.bauds = bauds;
    // Only counts given on the command line are checked; all rates are checked, defaults included.
    for (long n : channels) {
        if (n < 1 || n > 900) return usage("channel counts run from 1 to 900");
    }
    for (long b : s.bauds) {
        if (b < 9600) return usage("a baud rate of at least 9600 is needed");
    }
    if (s.binDir.empty()) s.binDir = selfDirectory();
    bool ownWork = false;
    if (s.workDir.empty()) {
        // mkdtemp fills in the X's. ownWork marks the directory as one this program may remove at
        // the end.
        char pattern[] = "/tmp/qvbenchXXXXXX";
        if (::mkdtemp(pattern) == nullptr) die("cannot make a scratch directory");
        s.workDir = pattern;
        ownWork = true;
    }
    // Made absolute because the tool runs in the program directory, not the current one.
    s.workDir = fs::absolute(s.workDir).string();
    // The tool takes any argument holding '-' for an option name.
    if (s.workDir.find('-') != std::string::npos) die("the scratch directory's path must not hold '-': " + s.workDir);
    // The simulator, the reference host and the tool must all be in the bin directory before
    // anything is written.
    for (const char* program : {"quorvel_chip_sim", "bench_reference_host", "quorvel_batch_download_tool"}) {
        if (!fs::exists(s.binDir + "/" + program)) die(s.binDir + "/" + program + " is missing");
    }

    bench.programDir = s.workDir + "/prog";
    fs::create_directories(bench.programDir);
    // Overwritten so that a reused --work directory takes the current build.
    fs::copy_file(s.binDir + "/quorvel_batch_download_tool", bench.programDir + "/quorvel_batch_download_tool",
                  fs::copy_options::overwrite_existing);
    bench.imagePath = s.workDir + "/image.bin";
    writeImage(bench.imagePath, s.imageBytes);

    s.scheduling = "normal priority";
    // When the priority is refused, only the scheduling text says so; the measurement goes on at
    // normal priority.
    if (s.realtime) {
        // Inherited by every process started from here.
        sched_param priority{};
        priority.sched_priority = 10;
        s.scheduling = ::sched_setscheduler(0, SCHED_FIFO, &priority) == 0
                           ? "real-time priority (SCHED_FIFO 10): other work on the machine yields to them"
                           : "normal priority (real-time priority not permitted)";
    }
    s.loadAtStart = readFile("/proc/loadavg").substr(0, 14);
    std::fprintf(stderr, "bench_throughput: scratch directory %s\n", s.workDir.c_str());
    const auto started = Clock::now();
    // Order of work: every paced rate, then the unpaced counts, then the costs at the largest
    // unpaced count, then the system-call count.
    for (long baud : s.bauds) bench.measure(baud, s.pacedChannels);
    if (!s.unpacedChannels.empty()) bench.measure(0, s.unpacedChannels);
    if (!s.unpacedChannels.empty() && s.withTool && s.measureCosts) {
        bench.measureCosts(*std::max_element(s.unpacedChannels.begin(), s.unpacedChannels.end()));
    }
    if (s.countSyscalls) {
        const std::string strace = findProgram("strace");
        if (!strace.empty())
            bench.countSyscalls(strace);
        else
            std::fprintf(stderr, "bench_throughput: strace is missing, system calls not counted\n");
    }
    const int missed = printTable(bench);
    std::printf("Measured in %.0f s on %ld cores (load average at the start: %s, at the end: %s)\n",
                std::chrono::duration<double>(Clock::now() - started).count(), ::sysconf(_SC_NPROCESSORS_ONLN),
                s.loadAtStart.c_str(), readFile("/proc/loadavg").substr(0, 14).c_str());

    // Only rows decide allOk; a failed cost or strace run does not.
    bool allOk = true;
    for (const Row& r : bench.rows) allOk = allOk && r.reference.ok && (!r.tool || r.tool->ok);
    // The scratch directory is removed only when this program made it, --keep was not given and
    // every row succeeded.
    if (ownWork && !s.keep && allOk)
        fs::remove_all(s.workDir);
    else
        std::fprintf(stderr, "bench_throughput: logs kept in %s\n", s.workDir.c_str());
    if (missed > 0) std::printf("%d target(s) MISSED\n", missed);
    // A missed target fails the run as a failed measurement does: scripts
    // and CI see it in the exit status, not only in the table.
    return allOk && missed == 0 ? 0 : 1;
}
