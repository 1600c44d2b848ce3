// Unattended runs against simulated chips on pseudo-terminals, in real time:
// how a run ends, what it prints and the exit status it gives.
#include "cli/command_line_run.h"

#include "cli/cli_test_support.h"
#include "ports/device_change.h"
#include "ports/usb_serial_links.h"
#include "sim/chip_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>

namespace qv {
namespace {

// Like the records fixture, it builds a program directory, an image, temporary output files and a
// simulator whose first chip is COM3. It also replaces the USB serial device source with an empty
// list, so only the simulator's ports are seen. TearDown clears that replacement.
class SimRunTest : public TempProgramDirTest {
protected:
    void SetUp() override {
        TempProgramDirTest::SetUp();
        setTickClock(nullptr);
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        image_ = dir_ + "fw.bin";
        std::string bytes(5000, '\0');
        // Same byte pattern as the records tests: i * 7 + 3 truncated to a byte, 5000 bytes.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        test::writeFile(image_, bytes);
        sim::SimOptions options;
        options.programDir = dir_;
        options.firstCom = 3;
        sim_ = std::make_unique<sim::ChipSim>(options);
        // The chips are the simulator's: no device of this machine is linked.
        setUsbSerialDeviceSource([] { return std::vector<UsbSerialDevice>{}; });
    }
    void TearDown() override {
        // The empty value clears the replacement installed in SetUp, so it does not outlast this
        // test.
        setUsbSerialDeviceSource({});
        sim_.reset();
        std::fclose(out_);
        std::fclose(err_);
        TempProgramDirTest::TearDown();
    }

    // A chip on a plain UART port that waits on its port after a download.
    static sim::ChipConfig uartChip(std::vector<sim::Fault> faults = {}) {
        sim::ChipConfig config;
        config.usb = sim::UsbIdentity::None;
        config.afterDownload = sim::AfterDownload::AwaitSync;
        config.faults = std::move(faults);
        return config;
    }

    // A chip's own USB port: it drops off the bus when the host closes it
    // and comes back under another number.
    static sim::ChipConfig chipPort(std::vector<sim::Fault> faults = {}) {
        sim::ChipConfig config;
        config.usb = sim::UsbIdentity::ChipPort;
        config.resetComAfter = -1;
        config.resetOfflineMs = 200;
        config.faults = std::move(faults);
        return config;
    }
    // A chip behind a USB-UART adapter: on USB, but no chip port.
    static sim::ChipConfig adapterChip() {
        sim::ChipConfig config = uartChip();
        config.usb = sim::UsbIdentity::UartAdapter;
        return config;
    }
    // Builds a fault at the step's first occurrence (index 0), with always set, answering with the
    // given status when the action uses one.
    static sim::Fault always(sim::FaultStep step, sim::FaultAction action, std::uint8_t status = 0) {
        sim::Fault fault;
        fault.at = {step, 0};
        fault.action = action;
        fault.status = status;
        fault.always = true;
        return fault;
    }
    // Each "USB" word after -port is one channel of its own, so count words give count channels.
    static std::vector<std::string> usbTimes(int count) { return std::vector<std::string>(count, "USB"); }
    // Exactly one completed download: both no completion and a repeated completion fail this
    // check.
    bool completedOnce(int chip) const {
        const auto downloads = sim_->downloads(chip);
        return std::count_if(downloads.begin(), downloads.end(), [](const sim::DownloadRecord& d) {
                   return d.outcome == sim::DownloadOutcome::Completed;
               }) == 1;
    }
    // True when any simulator event for the chip says "host opened". Adapters must never show it.
    bool hostEverOpened(int chip) const {
        const auto events = sim_->events(chip);
        return std::any_of(events.begin(), events.end(),
                           [](const std::string& line) { return line.find("host opened") != std::string::npos; });
    }

    // Runs the tool's command line to its end, following device changes as
    // the program does; returns the exit status.
    int run(std::vector<std::string> arguments) {
        // A DeviceChangeFollower on the window's ports is built only when start did not already
        // end the run. It follows chip ports that leave and come back under new numbers while the
        // loop serves the ports. runTime_ covers the time from start to the end of the loop and is
        // checked by the burst tests.
        sim_->start();
        arguments.insert(arguments.begin(), dir_ + "quorvel_batch_download_tool");
        MessageLoop loop;
        CommandLineRun run(loop, {out_, err_, false});
        const auto begin = std::chrono::steady_clock::now();
        run.start(arguments);
        if (!run.ended()) {
            DeviceChangeFollower devices(run.window().ports, loop, false);
            runServingPorts(loop);
        }
        runTime_ = std::chrono::steady_clock::now() - begin;
        return run.finish();
    }

    std::string out() const {
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        for (int c; (c = std::fgetc(out_)) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }
    // The window log lines (stamp and braces removed), in order.
    std::vector<std::string> windowLines() const {
        // Keeps only lines shaped "{stamp<tab>text}" and returns the text between the first tab
        // and the closing brace. For example, "{stamp\tdownload end!}" gives "download end!".
        std::vector<std::string> lines;
        std::istringstream log(readLog());
        for (std::string line; std::getline(log, line);) {
            if (line.size() < 2 || line.front() != '{' || line.back() != '}') continue;
            const std::size_t tab = line.find('\t');
            lines.push_back(line.substr(tab + 1, line.size() - tab - 2));
        }
        return lines;
    }
    // Both strings are copies and are lowercased before searching. This matters because the CSN in
    // the output line may differ in case from the one the simulator recorded.
    static bool containsNoCase(std::string text, std::string part) {
        const auto lower = [](std::string& s) {
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        };
        lower(text);
        lower(part);
        return text.find(part) != std::string::npos;
    }

    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    std::string image_;
    std::unique_ptr<sim::ChipSim> sim_;
    std::chrono::steady_clock::duration runTime_{};
};

// With two healthy UART chips, either port may finish last. Its result line must come just before
// "download end!", and each success line appears exactly once.
TEST_F(SimRunTest, TwoChannelsEndTheRunRightAfterTheirResultLines) {
    sim_->addChip(uartChip());
    sim_->addChip(uartChip());
    EXPECT_EQ(run({"-port", "COM3", "COM4", "-f", image_, "-timeout", "30"}), kExitSuccess) << readLog();

    const std::vector<std::string> lines = windowLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "download end!");
    const std::string& lastResult = lines[lines.size() - 2];
    EXPECT_TRUE(lastResult == "com[3]download success:Success!" || lastResult == "com[4]download success:Success!")
        << lastResult;
    for (const char* result : {"com[3]download success:Success!", "com[4]download success:Success!"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), result), 1) << result;
    }

    const std::string text = out();
    for (int chip = 0; chip < 2; ++chip) {
        const auto downloads = sim_->downloads(chip);
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_EQ(downloads[0].outcome, sim::DownloadOutcome::Completed);
        // The channel's line names its port and its chip.
        const std::string port = sim_->portName(chip);
        // A channel's output line starts with its port name followed by "   CSN "; the line is cut
        // at the next newline.
        const std::size_t at = text.find(port + "   CSN ");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_TRUE(containsNoCase(line, downloads[0].csn)) << line << " / " << downloads[0].csn;
        EXPECT_NE(line.find("success"), std::string::npos) << line;
    }
    EXPECT_NE(text.find("summary: 2 succeeded, 0 failed, 0 not started\n"), std::string::npos) << text;
}

TEST_F(SimRunTest, OneFailingChipGivesStatusOneWhileTheOtherSucceeds) {
    // A fault on the second chip (COM4) answers step 3 with status 1, so that chip fails while
    // COM3 succeeds and the run exits with failure.
    sim::Fault refuse;
    refuse.at = {sim::FaultStep::Step3, 0};
    refuse.action = sim::FaultAction::Status;
    refuse.status = 1;
    sim_->addChip(uartChip());
    sim_->addChip(uartChip({refuse}));
    EXPECT_EQ(run({"-port", "COM3", "COM4", "-f", image_, "-timeout", "30", "-d"}), kExitFailure) << readLog();

    const std::string text = out();
    EXPECT_NE(text.find("COM3   CSN "), std::string::npos) << text;
    EXPECT_NE(text.find("success"), std::string::npos) << text;
    EXPECT_NE(text.find("COM4   CSN "), std::string::npos) << text;
    EXPECT_NE(text.find("failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("summary: 1 succeeded, 1 failed, 0 not started\n"), std::string::npos) << text;
    EXPECT_EQ(windowLines().back(), "download end!");
    // -d traces the frames in the log.
    EXPECT_NE(readLog().find("receive data["), std::string::npos);
}

TEST_F(SimRunTest, ASilentChipIsEndedByTheRunLimit) {
    sim::Fault silence;
    // Silence at the identity step on every attempt means no chip ever answers. The one-second
    // limit ends the run with "sys exit by timeout!", and the port counts as not started.
    silence.at = {sim::FaultStep::Identity, 0};
    silence.action = sim::FaultAction::Silence;
    silence.always = true;
    sim_->addChip(uartChip({silence}));
    EXPECT_EQ(run({"-port", "COM3", "-f", image_, "-timeout", "1"}), kExitFailure) << readLog();
    EXPECT_EQ(windowLines().back(), "sys exit by timeout!");
    const std::string text = out();
    EXPECT_NE(text.find("COM3   not started: no chip answered\n"), std::string::npos) << text;
    EXPECT_NE(text.find("the run's time limit ended it\nsummary: 0 succeeded, 0 failed, 1 not started\n"),
              std::string::npos)
        << text;
}

TEST_F(SimRunTest, APortNamedTwiceLeavesARowWithoutPortThatDoesNotHoldTheRun) {
    sim_->addChip(uartChip());
    // The second COM3 gets no port. It is counted as not started and makes the exit status
    // failure, yet the run ends with "download end!" rather than waiting for the 30-second limit.
    EXPECT_EQ(run({"-port", "COM3", "COM3", "-f", image_, "-timeout", "30"}), kExitFailure) << readLog();
    const std::vector<std::string> lines = windowLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "com[3]download success:Success!");
    EXPECT_EQ(lines.back(), "download end!");
    EXPECT_NE(out().find("summary: 1 succeeded, 0 failed, 1 not started\n"), std::string::npos) << out();
}

// One port in three spellings is one port given three times.
TEST_F(SimRunTest, APortInOtherSpellingsIsThePortGivenAgain) {
    sim_->addChip(uartChip());
    // "com3" and "COM03" count as COM3 again: one download, one success line and two rows not
    // started.
    EXPECT_EQ(run({"-port", "COM3", "com3", "COM03", "-f", image_, "-timeout", "30"}), kExitFailure) << readLog();
    EXPECT_TRUE(completedOnce(0));
    const std::vector<std::string> lines = windowLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "com[3]download success:Success!"), 1) << readLog();
    EXPECT_EQ(lines.back(), "download end!");
    EXPECT_NE(out().find("summary: 1 succeeded, 0 failed, 2 not started\n"), std::string::npos) << out();
}

// Chip ports reset whenever their port is closed and come back under new
// numbers; two adapters with chips behind them sit on the lowest numbers.
// Each "USB" is a channel of its own, and only chip ports are taken.
TEST_F(SimRunTest, AUsbBatchDownloadsEveryChipPortAndLeavesAdaptersAlone) {
    // Chips 0 and 1 sit behind adapters on the lowest numbers, and chips 2 to 5 are chip ports.
    // The four USB channels must take only the chip ports, and the adapters must never be opened.
    sim_->addChip(adapterChip());
    sim_->addChip(adapterChip());
    for (int i = 0; i < 4; ++i) sim_->addChip(chipPort());
    std::vector<std::string> arguments{"-port"};
    for (const std::string& usb : usbTimes(4)) arguments.push_back(usb);
    for (const char* more : {"-f", image_.c_str(), "-timeout", "30"}) arguments.push_back(more);
    EXPECT_EQ(run(arguments), kExitSuccess) << readLog() << out();

    for (int chip = 2; chip < 6; ++chip) EXPECT_TRUE(completedOnce(chip)) << "chip " << chip;
    for (int chip = 0; chip < 2; ++chip) {
        EXPECT_FALSE(hostEverOpened(chip)) << "adapter " << chip;
        EXPECT_TRUE(sim_->downloads(chip).empty());
    }
    EXPECT_NE(out().find("summary: 4 succeeded, 0 failed, 0 not started\n"), std::string::npos) << out();
}

// 24 chip ports reset at once when the batch starts and come back in a burst;
// every third refuses step 2.
class UsbBurstRun : public SimRunTest {
protected:
    // Every chip whose index mod 3 is 2 (2, 5, ... 23, eight in all) refuses step 2 with status 3,
    // leaving 16 healthy. silentChip, when given, also never answers at identity.
    void addBurst(int silentChip = -1) {
        for (int i = 0; i < 24; ++i) {
            std::vector<sim::Fault> faults;
            if (i % 3 == 2) faults.push_back(always(sim::FaultStep::Step2, sim::FaultAction::Status, 3));
            if (i == silentChip) faults.push_back(always(sim::FaultStep::Identity, sim::FaultAction::Silence));
            sim_->addChip(chipPort(faults));
        }
    }
    // Builds -port with 24 "USB" channels, the image and the given -timeout text.
    std::vector<std::string> arguments(const char* timeout) {
        std::vector<std::string> words{"-port"};
        for (const std::string& usb : usbTimes(24)) words.push_back(usb);
        for (const char* more : {"-f", image_.c_str(), "-timeout", timeout}) words.push_back(more);
        return words;
    }
};

TEST_F(UsbBurstRun, EveryHealthyChipSucceeds) {
    addBurst();
    // The eight refusing chips make the exit status failure, while all sixteen healthy chips
    // complete once.
    EXPECT_EQ(run(arguments("60")), kExitFailure) << readLog();
    for (int chip = 0; chip < 24; ++chip) {
        if (chip % 3 != 2) {
            EXPECT_TRUE(completedOnce(chip)) << "chip " << chip << "\n" << out();
        }
    }
    EXPECT_NE(out().find("summary: 16 succeeded, 8 failed, 0 not started\n"), std::string::npos) << out();
}

TEST_F(UsbBurstRun, ASilentChipHoldsTheRunNoLongerThanItsLimit) {
    // Chip 0 never answers, so only the 5-second limit ends the run. Finishing under 5500 ms
    // allows 500 ms past the limit, and every other healthy chip must still complete in that time.
    addBurst(0);
    EXPECT_EQ(run(arguments("5")), kExitFailure) << readLog();
    EXPECT_EQ(windowLines().back(), "sys exit by timeout!");
    EXPECT_LT(runTime_, std::chrono::milliseconds(5500));
    for (int chip = 1; chip < 24; ++chip) {
        if (chip % 3 != 2) {
            EXPECT_TRUE(completedOnce(chip)) << "chip " << chip << "\n" << out();
        }
    }
}

}  // namespace
}  // namespace qv
