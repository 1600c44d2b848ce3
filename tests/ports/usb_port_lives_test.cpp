// USB batches against chip ports that behave as real ones can, in real time,
// on the command line and in the window, at 8 and 16 rows: ports that come
// back staggered or in a burst, finished chips that stay or leave, ports that
// drop late, a chip that never comes back, a port that bounces, a failure or
// a time-out followed by the chip's return, UART adapters beside the chips.
// Whatever the ports do, every chip is downloaded exactly once and byte for
// byte, no healthy chip fails, and a run ends with the summary and exit
// status its chips call for.
#include "port_table_fixture.h"
#include "real_clock_loop.h"

#include "app/operator_window.h"
#include "cli/command_line_run.h"
#include "log/records_file.h"
#include "platform/format_text.h"
#include "platform/message_loop.h"
#include "ports/device_change.h"
#include "sim/chip_sim.h"
#include "support/headless_view.h"
#include "support/image_files.h"
#include "text/ui_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kFirstCsn = 0x51A000000000;
constexpr int kReplyTimeOutMs = 1000;

enum class Mode { CommandLine, Window };

struct LifeCase {
    const char* name;
    // Adjusts chip i of n (its port's behaviour, a fault).
    std::function<void(int i, int n, sim::ChipConfig&)> adjust;
    // Chips whose first download fails (they come back afterwards).
    std::vector<int> failing;
    std::string failure;  // the command line's detail of those failures
    int neverBack = -1;   // a chip that never comes back after its first reset
    int adapters = 0;     // USB-UART adapters with a chip behind each
    // A signed image: a chip in debug stage takes its key first, resets and
    // comes back in product stage for the image.
    bool keyOnly = false;
};

sim::Fault once(sim::FaultStep step, sim::FaultAction action, std::uint8_t status = 0) {
    sim::Fault fault;
    fault.at = {step, step == sim::FaultStep::Data ? 2 : 1};
    fault.action = action;
    fault.status = status;
    return fault;
}

const LifeCase kCases[] = {
    {"StaggeredReturns",
     [](int, int, sim::ChipConfig& chip) {
         chip.resetOfflineMs = 200;
         chip.resetOfflineSpreadMs = 450;
     },
     {},
     ""},
    {"BurstUnderTheSameNumbers",
     [](int, int, sim::ChipConfig& chip) {
         chip.resetOfflineMs = 300;
         chip.resetComAfter = 0;
     },
     {},
     ""},
    {"FinishedChipsStayAndAnswerAgain",
     [](int, int, sim::ChipConfig& chip) {
         chip.onHostClose = sim::OnHostClose::FirstOnly;
         chip.afterDownload = sim::AfterDownload::AwaitSync;
         chip.resetOfflineSpreadMs = 450;
     },
     {},
     ""},
    {"FinishedChipsLeaveAndComeBack",
     [](int, int, sim::ChipConfig& chip) {
         chip.afterDownload = sim::AfterDownload::UsbReset;
         chip.resetAfterMs = 50;
         chip.resetOfflineSpreadMs = 300;
     },
     {},
     ""},
    {"PortsDropLateAfterTheClose",
     [](int i, int n, sim::ChipConfig& chip) {
         chip.dropAfterCloseMs = 50 + 150 * i / std::max(1, n - 1);
         chip.resetOfflineSpreadMs = 200;
     },
     {},
     ""},
    {"AChipNeverComesBack", [](int, int, sim::ChipConfig& chip) { chip.resetOfflineSpreadMs = 300; }, {}, "", 2},
    {"PortsBounce",
     [](int i, int, sim::ChipConfig& chip) {
         chip.bounces = 1;
         chip.bounceUpMs = 20 + 10 * (i % 4);
         chip.resetOfflineSpreadMs = 200;
     },
     {},
     ""},
    {"AFailureThenTheChipComesBack",
     [](int i, int, sim::ChipConfig& chip) {
         chip.resetOfflineSpreadMs = 300;
         if (i == 1) chip.faults.push_back(once(sim::FaultStep::Data, sim::FaultAction::Status, 1));
     },
     {1},
     "串口[%d] step4" + uiText(kTextDeviceCrc)},
    {"ATimeOutThenTheChipComesBack",
     [](int i, int, sim::ChipConfig& chip) {
         chip.resetOfflineSpreadMs = 300;
         if (i == 3) chip.faults.push_back(once(sim::FaultStep::Step3, sim::FaultAction::Silence));
     },
     {3},
     "timeout in data interaction"},
    {"AdaptersBesideTheChips", [](int, int, sim::ChipConfig& chip) { chip.resetOfflineSpreadMs = 300; }, {}, "", -1, 2},
    {"KeyOnlyChipsComeBackForTheirImage",
     [](int, int, sim::ChipConfig& chip) { chip.resetOfflineSpreadMs = 300; },
     {},
     "",
     -1,
     0,
     true},
};

struct Param {
    LifeCase c;
    Mode mode;
    int rows;
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.c.name; }

class UsbPortLives : public PortTableFixture, public ::testing::WithParamInterface<Param> {
protected:
    void SetUp() override {
        PortTableFixture::SetUp();
        setTickClock(nullptr);
        useChinese = false;
        image_.resize(5000);
        for (std::size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<std::uint8_t>(i * 7 + i / 1024 + 3);
        writeFile(root() + "fw.bin", std::string(image_.begin(), image_.end()));
        const Bytes file = signedFile(image_);
        writeFile(root() + "fw.sigx", std::string(file.begin(), file.end()));
        writeFile(root() + "QVZurazUvirer.ini", "[MainConfig Setting]\ntimeOutMs=" + std::to_string(kReplyTimeOutMs) +
                                                    "\ndownloadsGapTimeSecond=0\n");
    }
    void TearDown() override {
        if (sim_) sim_->stop();
        PortTableFixture::TearDown();
    }

    // The chips' own ports take the numbers after the adapters'; every chip
    // keeps its CSN across resets, as a real chip does.
    void startChips(const LifeCase& c, int chips) {
        sim::SimOptions options;
        options.programDir = root();
        options.firstCom = 3;
        sim_ = std::make_unique<sim::ChipSim>(options);
        for (int i = 0; i < c.adapters; ++i) {
            sim::ChipConfig adapter;
            adapter.usb = sim::UsbIdentity::UartAdapter;
            adapter.afterDownload = sim::AfterDownload::AwaitSync;
            sim_->addChip(adapter);
        }
        for (int i = 0; i < chips; ++i) {
            sim::ChipConfig chip;
            chip.usb = sim::UsbIdentity::ChipPort;
            chip.resetComAfter = -1;
            chip.resetOfflineMs = 200;
            chip.csnStep = 0;
            chip.identity.csn = kFirstCsn + static_cast<std::uint64_t>(i);
            c.adjust(i, chips, chip);
            if (i == c.neverBack) chip.resetOfflineMs = -1;
            sim_->addChip(chip);
        }
        sim_->start();
    }
    int chipIndex(int chip) const { return GetParam().c.adapters + chip; }
    std::string imagePath() const { return root() + (GetParam().c.keyOnly ? "fw.sigx" : "fw.bin"); }
    static std::string csnOf(int chip) {
        return formatText("%012llx", static_cast<unsigned long long>(kFirstCsn + static_cast<std::uint64_t>(chip)));
    }
    bool failsFirst(int chip) const {
        const auto& failing = GetParam().c.failing;
        return std::find(failing.begin(), failing.end(), chip) != failing.end();
    }
    int completedDownloads(int chip) const {
        const auto downloads = sim_->downloads(chipIndex(chip));
        return static_cast<int>(std::count_if(downloads.begin(), downloads.end(), [](const auto& d) {
            return d.outcome == sim::DownloadOutcome::Completed;
        }));
    }
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> lines;
        std::istringstream in(readFile(defaultRecordsPath(root())));
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
    std::string chipEvents(int chip) const {
        std::string text = "chip " + std::to_string(chip) + " events:\n";
        for (const std::string& line : sim_->events(chipIndex(chip))) text += "  " + line + "\n";
        return text;
    }

    // Each chip: downloaded exactly once, byte for byte (a chip that never
    // came back: never), however often its port came and went.
    void expectEachChipOnce(int chips, bool failedChipsComeBack) {
        const LifeCase& c = GetParam().c;
        for (int chip = 0; chip < chips; ++chip) {
            const bool downloaded = chip != c.neverBack && (failedChipsComeBack || !failsFirst(chip));
            EXPECT_EQ(completedDownloads(chip), downloaded ? 1 : 0) << chipEvents(chip);
            if (c.keyOnly) {
                const auto downloads = sim_->downloads(chipIndex(chip));
                EXPECT_EQ(std::count_if(downloads.begin(), downloads.end(),
                                        [](const auto& d) { return d.outcome == sim::DownloadOutcome::KeyWritten; }),
                          1)
                    << chipEvents(chip);
            }
            for (const sim::DownloadRecord& d : sim_->downloads(chipIndex(chip))) {
                if (d.outcome == sim::DownloadOutcome::Completed) {
                    EXPECT_EQ(d.image, image_) << "chip " << chip;
                }
            }
        }
        for (int adapter = 0; adapter < c.adapters; ++adapter) {
            EXPECT_EQ(sim_->hostHasPortOpen(adapter), false);
            for (const std::string& line : sim_->events(adapter))
                EXPECT_EQ(line.find("host opened"), std::string::npos) << "adapter " << adapter << " was opened";
        }
    }
    // Records: a success for every chip downloaded, a failure only for the
    // chips meant to fail, each of those once.
    void expectRecords(int chips, bool failedChipsComeBack) {
        const LifeCase& c = GetParam().c;
        std::map<std::string, int> successes, failures;
        int withoutChip = 0;
        std::string failureText;
        for (const nlohmann::json& r : records()) {
            if (!r.contains("csn") || r.at("csn").is_null()) {
                // Only the row whose chip never came back, cut by the run limit.
                EXPECT_EQ(r.at("failure_code"), "run_limit") << r.dump();
                ++withoutChip;
                continue;
            }
            (r.at("result") == "success" ? successes : failures)[r.at("csn").get<std::string>()]++;
            if (r.at("result") != "success") failureText += r.dump() + "\n";
        }
        EXPECT_EQ(withoutChip, c.neverBack >= 0 && !failedChipsComeBack ? 1 : 0);
        for (int chip = 0; chip < chips; ++chip) {
            const bool succeeds = chip != c.neverBack && (failedChipsComeBack || !failsFirst(chip));
            EXPECT_EQ(successes[csnOf(chip)], succeeds ? 1 : 0) << "chip " << chip;
            EXPECT_EQ(failures[csnOf(chip)], failsFirst(chip) ? 1 : 0) << "chip " << chip << "\n" << chipEvents(chip);
        }
        int failureRecords = 0;
        for (const auto& [csn, n] : failures) failureRecords += n;
        EXPECT_EQ(failureRecords, static_cast<int>(c.failing.size())) << "a false failure:\n" << failureText;
    }

    void runCommandLine(int rows) {
        const LifeCase& c = GetParam().c;
        std::vector<std::string> arguments{root() + "quorvel_batch_download_tool", "-port"};
        for (int i = 0; i < rows; ++i) arguments.push_back("USB");
        // A run with a chip that never comes back ends at its limit.
        arguments.insert(arguments.end(), {"-f", imagePath(), "-timeout", c.neverBack >= 0 ? "10" : "60"});
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        int status = -1;
        {
            MessageLoop loop;
            CommandLineRun run(loop, {out, err, false});
            run.start(arguments);
            if (!run.ended()) {
                DeviceChangeFollower devices(run.window().ports, loop, false);
                runServingPorts(loop);
            }
            status = run.finish();
        }
        std::fflush(out);
        std::rewind(out);
        std::string text;
        for (int ch; (ch = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(ch));
        std::fclose(out);
        std::fclose(err);
        sim_->stop();

        const int failed = static_cast<int>(c.failing.size());
        const int notStarted = c.neverBack >= 0 ? 1 : 0;
        EXPECT_NE(text.find(formatText("summary: %d succeeded, %d failed, %d not started\n", rows - failed - notStarted,
                                       failed, notStarted)),
                  std::string::npos)
            << text;
        EXPECT_EQ(status, failed + notStarted > 0 ? kExitFailure : kExitSuccess) << text;
        const std::string log = readFile(root() + "log/download.log");
        EXPECT_EQ(log.find("on communication error"), std::string::npos) << "a false failure";
        for (int chip : c.failing) {
            (void)chip;
            const std::string detail = c.failure.find("%d") != std::string::npos ? "step4" : c.failure;
            EXPECT_NE(log.find("download fail:"), std::string::npos);
            EXPECT_NE(log.find(detail), std::string::npos) << "the fault's message";
        }
        // On the command line a chip is done with after its one attempt.
        expectEachChipOnce(rows, false);
        expectRecords(rows, false);
    }

    void runWindow(int rows) {
        const LifeCase& c = GetParam().c;
        MessageLoop loop;
        HeadlessView view{&loop};
        auto window = std::make_unique<OperatorWindow>(loop, view);
        window->setProgramDirectory(root());
        window->downloadLog.openDownloadLog(root());
        window->useRecordsFile(defaultRecordsPath(root()));
        window->config.downloadsGapTimeSecond = 0;
        window->config.timeOutMs = kReplyTimeOutMs;
        window->config.jitterBuffer = true;  // the repeat guard: a chip is downloaded once
        listUsbSerialPorts(window->ports.portList);
        window->buildChannelRows(rows);
        for (int r = 0; r < rows; ++r) {
            window->rows.fillPortBox(r, window->ports.portList);
            window->onPortSelected(r, 0);  // "USB"
        }
        auto follower = std::make_unique<DeviceChangeFollower>(window->ports, loop, false);
        window->setImage(imagePath());
        window->onStartStop();
        ASSERT_TRUE(window->batch.downloading() && window->batch.usbMode());

        const auto allDone = [&] {
            for (int chip = 0; chip < rows; ++chip)
                if (chip != c.neverBack && completedDownloads(chip) < 1) return false;
            return true;
        };
        runLoopUntil(loop, allDone, 60s);
        EXPECT_TRUE(allDone()) << readFile(root() + "log/download.log").substr(0, 20000);
        // Long enough for any chip to come round a second time.
        runLoopUntil(
            loop, [] { return false; }, c.neverBack >= 0 ? 3s : 2s);
        window->onStartStop();
        follower.reset();
        sim_->stop();
        loop.dispatchDue();

        expectEachChipOnce(rows, true);
        expectRecords(rows, true);
        EXPECT_EQ(window->batch.successCount(), rows - (c.neverBack >= 0 ? 1 : 0));
        EXPECT_EQ(readFile(root() + "log/download.log").find("通讯出错"), std::string::npos) << "a false failure";
        window.reset();
        loop.dispatchDue();
    }

    std::unique_ptr<sim::ChipSim> sim_;
    Bytes image_;
};

TEST_P(UsbPortLives, EveryChipOnceByteForByte) {
    const Param& p = GetParam();
    startChips(p.c, p.rows);
    if (p.mode == Mode::CommandLine) {
        runCommandLine(p.rows);
    } else {
        runWindow(p.rows);
    }
}

std::vector<Param> allParams() {
    std::vector<Param> params;
    for (const LifeCase& c : kCases)
        for (Mode mode : {Mode::CommandLine, Mode::Window})
            for (int rows : {8, 16}) params.push_back({c, mode, rows});
    return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbPortLives, ::testing::ValuesIn(allParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return std::string(info.param.c.name) +
                                    (info.param.mode == Mode::CommandLine ? "_CommandLine_" : "_Window_") +
                                    std::to_string(info.param.rows);
                         });

}  // namespace
}  // namespace qv::test
