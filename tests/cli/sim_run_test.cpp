// Unattended runs against simulated chips on pseudo-terminals, in real time:
// how a run ends, what it prints and the exit status it gives.
#include "cli/command_line_run.h"

#include "cli/cli_test_support.h"
#include "sim/chip_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace qv {
namespace {

class SimRunTest : public TempProgramDirTest {
protected:
    void SetUp() override {
        TempProgramDirTest::SetUp();
        setTickClock(nullptr);
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        image_ = dir_ + "fw.bin";
        std::string bytes(5000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        test::writeFile(image_, bytes);
        sim::SimOptions options;
        options.programDir = dir_;
        options.firstCom = 3;
        sim_ = std::make_unique<sim::ChipSim>(options);
    }
    void TearDown() override {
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

    // Runs the tool's command line to its end; returns the exit status.
    int run(std::vector<std::string> arguments) {
        sim_->start();
        arguments.insert(arguments.begin(), dir_ + "quorvel_batch_download_tool");
        MessageLoop loop;
        CommandLineRun run(loop, {out_, err_, false});
        run.start(arguments);
        if (!run.ended()) loop.run();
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
        std::vector<std::string> lines;
        std::istringstream log(readLog());
        for (std::string line; std::getline(log, line);) {
            if (line.size() < 2 || line.front() != '{' || line.back() != '}') continue;
            const std::size_t tab = line.find('\t');
            lines.push_back(line.substr(tab + 1, line.size() - tab - 2));
        }
        return lines;
    }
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
};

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
        const std::size_t at = text.find(port + "   CSN ");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_TRUE(containsNoCase(line, downloads[0].csn)) << line << " / " << downloads[0].csn;
        EXPECT_NE(line.find("success"), std::string::npos) << line;
    }
    EXPECT_NE(text.find("summary: 2 succeeded, 0 failed, 0 not started\n"), std::string::npos) << text;
}

TEST_F(SimRunTest, OneFailingChipGivesStatusOneWhileTheOtherSucceeds) {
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
    EXPECT_EQ(run({"-port", "COM3", "COM3", "-f", image_, "-timeout", "30"}), kExitFailure) << readLog();
    const std::vector<std::string> lines = windowLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "com[3]download success:Success!");
    EXPECT_EQ(lines.back(), "download end!");
    EXPECT_NE(out().find("summary: 1 succeeded, 0 failed, 1 not started\n"), std::string::npos) << out();
}

}  // namespace
}  // namespace qv
