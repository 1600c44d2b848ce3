// A channel's life within a batch, in virtual time: the repeat guard, the
// key-only download and its second download, several chips of both series
// at once, Stop, the checks at Start, communication errors and the end of a
// command-line run.
#include "engine_test_support.h"

#include "image/file_format.h"

#include <algorithm>
#include <cstdio>

namespace qv::test {
namespace {

// Runs whole batches through the test window, event loop and virtual clock, with ScriptedChip
// objects answering on numbered ports, and checks what a user would see: row statuses and colours,
// the log, message boxes, timers and counts. deliver() hands a chip frame to a row's channel;
// loop_.advanceBy moves virtual time so that delayed sends, pauses and time-outs fire;
// receiveFrame and receiveAvailable read back what the channel wrote. Helpers such as runUntilDue,
// handshake, acknowledgePackets and expectSync step a channel to the reply a test probes.
// kFinishFrame is the step-6 frame a Q8 chip gets after verify.
const Bytes kFinishFrame{0x55, 0x06, 0x03, 0x00, 0x03, 0xC3, 0x69};

// Bytes 12 to 15 are read as a little-endian word. Example: a 1500-byte image reads 1500 for a Q8
// chip and 1502 for a Q7 chip, whose CRC-16 is added.
std::uint32_t blockLength(const Bytes& step3) {
    // The image length sits at block offset 8, after the 4-byte frame header.
    return static_cast<std::uint32_t>(step3[12] | (step3[13] << 8) | (step3[14] << 16) | (step3[15] << 24));
}

class ChannelTest : public EngineTest {
protected:
    // A whole download of a Q8 chip, ending in its success.
    void downloadQ8(ScriptedChip& chip, int row) {
        // `row` is the channel's row in the window, not the chip's port number.
        runUntilDue(chip, row, 0x06);
        deliver(chip, row, statusReply(0x06, 0));
    }
};

class RepeatGuardTest : public ChannelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RepeatGuardTest, SameChipAgainAfterItsSuccess) {
    // The parameter turns the repeat guard on or off.
    const bool jitterBuffer = GetParam();
    window_->config.jitterBuffer = jitterBuffer;
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 100));
    downloadQ8(chip, 0);
    ASSERT_EQ(window_->batch.successCount(), 1);
    // Lets the pause after a success end, so the channel syncs again.
    loop_.advanceBy(1000);  // the pause before the next chip
    chip.receiveAvailable();
    expectSync(chip);
    Identity sameChip;
    // The same CSN the first download used, the default identity's.
    sameChip.csn = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const std::weak_ptr<BaseFileFormatInterface> firstImage = record(0).session.image();
    ASSERT_FALSE(firstImage.expired());
    deliver(chip, 0, identityFrame(sameChip));
    // The previous image object may be freed once a new identity arrives, so the weak pointer must
    // be expired.
    EXPECT_TRUE(firstImage.expired()) << "the image object built for the next identity replaces the last one";
    loop_.advanceBy(100);
    // With the guard on, the same chip is refused and the channel syncs again; with it off, the
    // chip is downloaded and counted a second time.
    if (jitterBuffer) {
        EXPECT_NE(logText().find("Chip [001122334455] cannot be downloaded again, change channel to download again"),
                  std::string::npos);
        EXPECT_EQ(view_.rows[0].status, "Already downloaded, please do not download again");
        EXPECT_EQ(view_.rows[0].progressColor, kFailColor);
        // The refused chip does not count as a second download: the total stays at 1.
        EXPECT_EQ(window_->batch.totalCount(), 1) << "a refused chip is not counted";
        const Bytes after = chip.receiveAvailable();
        EXPECT_EQ(after, Bytes(after.size(), 0x99)) << "no step-2 frame, the sync pattern again";
        EXPECT_TRUE(record(0).session.awaitingHandshake());
    } else {
        EXPECT_EQ(chip.receiveFrame().size(), 293u);
        EXPECT_EQ(window_->batch.totalCount(), 2);
        EXPECT_EQ(view_.rows[0].status, "Downloading");
    }
}

INSTANTIATE_TEST_SUITE_P(JitterBuffer, RepeatGuardTest, ::testing::Bool());

TEST_F(ChannelTest, RepeatGuardRefusesOnlyTheChannelsOwnLastChip) {
    window_->config.jitterBuffer = true;
    ScriptedChip first(3);
    ScriptedChip second(4);
    startBatch({&first, &second}, makeImage("app.bin", 100));
    downloadQ8(first, 0);
    // Drops the sync pattern written so far, so receiveFrame below sees the step-2 frame.
    second.receiveAvailable();
    // The chip just downloaded on COM3 now identifies itself on COM4.
    deliver(second, 1, identityFrame({}));
    loop_.advanceBy(100);
    EXPECT_EQ(second.receiveFrame().size(), 293u);
    EXPECT_EQ(view_.rows[1].status, "Downloading");
}

TEST_F(ChannelTest, KeyOnlyDownloadStartsOneSecondDownload) {
    const std::string image = programDir() + "app.sigx";
    writeFile(image, signedFile(patternBytes(1500)));
    ScriptedChip chip(3);
    startBatch({&chip}, image);
    const Bytes afterStep3 = handshake(chip, 0);  // a Q8 chip in debug stage
    EXPECT_TRUE(afterStep3.empty()) << "the key blocks only, no data packet";
    EXPECT_EQ(record(0).session.state(), kStateData);
    // Writing the key may take the chip longer than any reply: no watchdog.
    EXPECT_FALSE(loop_.isTimerRunning(kReplyWatchdogTimerBase + 3));
    // Six seconds pass with no time-out, since no watchdog runs.
    loop_.advanceBy(6000);

    deliver(chip, 0, statusReply(0x04, 3));  // the public key is written
    deliver(chip, 0, statusReply(0x04, 3));  // and reported once more
    const std::string log = logText();
    EXPECT_NE(log.find("串口[3]  write public key succ"), std::string::npos);
    EXPECT_NE(log.find("serial:二次下载"), std::string::npos);
    EXPECT_NE(log.find("多次收到回复,不处理"), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n') > 0, true);
    // find equal to rfind means the line appears exactly once.
    EXPECT_EQ(log.find("serial:二次下载"), log.rfind("serial:二次下载")) << "one second download";
    EXPECT_TRUE(chip.receiveAvailable().empty());
    EXPECT_TRUE(record(0).session.secondDownloadPending());

    // The chip, now in product stage, is downloaded in full.
    expectSync(chip);
    Identity product;
    product.stage = 0x7777;
    deliver(chip, 0, identityFrame(product));
    EXPECT_FALSE(record(0).session.secondDownloadPending());
    // The key-only pass and the full pass each add to the total.
    EXPECT_EQ(window_->batch.totalCount(), 2) << "a key-only chip counts twice";
    const Bytes step2 = chip.receiveFrame(300);
    ASSERT_EQ(step2.size(), 293u) << "no wait: the chip announced 20 ms";
    deliver(chip, 0, statusReply(0x02, 0));
    ASSERT_EQ(chip.receiveFrame().size(), 278u);
    deliver(chip, 0, statusReply(0x03, 0));
    EXPECT_EQ(chip.receiveFrame().size(), 1030u) << "now the data follows";
}

class KeyOnlyDataReplyTest : public ChannelTest, public ::testing::WithParamInterface<std::uint8_t> {};

// A key-only chip got no data packet, so no data reply but the key report
// fits: it must neither send packet 2 (status 0) nor the step-3 frame again
// (status 5 and the other "send again" codes).
TEST_P(KeyOnlyDataReplyTest, ReplyOtherThanTheKeyReportFailsAsUnexpected) {
    const std::string image = programDir() + "app.sigx";
    writeFile(image, signedFile(patternBytes(3000)));
    ScriptedChip chip(3);
    startBatch({&chip}, image);
    ASSERT_TRUE(handshake(chip, 0).empty());
    deliver(chip, 0, statusReply(0x04, GetParam()));
    EXPECT_EQ(rowFailure(0), "Failed: step04 非预期,请重新下载该设备") << logText();
    // The failure ends the download and returns the session to idle.
    EXPECT_EQ(record(0).session.state(), kStateIdle);
    const Bytes after = chip.receiveAvailable();
    EXPECT_EQ(after, Bytes(after.size(), 0x99)) << "nothing but the next sync pattern";
    // No packet was ever sent, so the number is still 1.
    EXPECT_EQ(record(0).session.packetNumber(), 1);
}

INSTANTIATE_TEST_SUITE_P(Statuses, KeyOnlyDataReplyTest, ::testing::Values(0, 1, 2, 5, 7),
                         [](const auto& info) { return "status" + std::to_string(info.param); });

TEST_F(ChannelTest, ChipsOfBothSeriesEachGetTheirOwnImage) {
    ScriptedChip q7chip(3);
    ScriptedChip q8chip(4);
    startBatch({&q7chip, &q8chip}, makeImage("app.bin", 1500));
    loop_.advanceBy(10);
    q7chip.receiveAvailable();
    q8chip.receiveAvailable();
    // The Q7 chip's identity arrives at this time, so its download time counts from here.
    const std::uint64_t start = clock_.nowMs();
    Identity q7;
    q7.cInfo = 0;
    q7.csn = {1, 1, 1, 1, 1, 1};
    deliver(q7chip, 0, identityFrame(q7));
    loop_.advanceBy(100);
    ASSERT_EQ(q7chip.receiveFrame().size(), 293u);
    Identity q8;
    q8.csn = {2, 2, 2, 2, 2, 2};
    q8chip.receiveAvailable();              // its sync patterns so far
    deliver(q8chip, 1, identityFrame(q8));  // the last identity is now a Q8 chip's
    loop_.advanceBy(100);
    ASSERT_EQ(q8chip.receiveFrame().size(), 293u);
    // The engine context keeps the cInfo of the last identity, the Q8 chip's, while each channel
    // still gets its own image.
    EXPECT_EQ(window_->batch.engineContext().cInfo, 1);

    deliver(q7chip, 0, statusReply(0x02, 0));
    const Bytes q7step3 = q7chip.receiveFrame();
    ASSERT_EQ(q7step3.size(), 278u);
    EXPECT_EQ(blockLength(q7step3), 1502u) << "the Q7 image carries its CRC-16";
    deliver(q8chip, 1, statusReply(0x02, 0));
    const Bytes q8step3 = q8chip.receiveFrame();
    ASSERT_EQ(q8step3.size(), 278u);
    EXPECT_EQ(blockLength(q8step3), 1500u);

    deliver(q7chip, 0, statusReply(0x03, 0));
    const std::vector<Bytes> q7packets = acknowledgePackets(q7chip, 0, q7chip.receiveFrame());
    ASSERT_EQ(q7packets.size(), 2u);
    // The second packet holds 1500 - 1024 = 476 image bytes plus the 2 CRC bytes, and 6 bytes of
    // framing.
    EXPECT_EQ(q7packets[1].size(), 478u + 6u) << "476 image bytes and the CRC-16";
    deliver(q7chip, 0, statusReply(0x05, 0));
    EXPECT_TRUE(q7chip.receiveAvailable().empty()) << "the Q7 chip sends its final report; no step 6";
    EXPECT_EQ(record(0).session.state(), kStateFinalReport);

    deliver(q8chip, 1, statusReply(0x03, 0));
    acknowledgePackets(q8chip, 1, q8chip.receiveFrame());
    deliver(q8chip, 1, statusReply(0x05, 0));
    EXPECT_EQ(q8chip.receiveFrame(), kFinishFrame);
    deliver(q8chip, 1, statusReply(0x06, 0));
    EXPECT_EQ(view_.rows[1].status, "Success");

    // From `start`, 1000 ms exactly, though virtual time had already moved on for the Q8 chip.
    loop_.advanceTo(start + 1000);
    deliver(q7chip, 0, statusReply(0x10, 0));
    EXPECT_EQ(view_.rows[0].status, "Success");
    EXPECT_EQ(window_->batch.successCount(), 2);
    EXPECT_NE(logText().find("下载耗时:1000ms"), std::string::npos) << "timed from this chip's own start";
}

TEST_F(ChannelTest, StopClosesThePortsAndAPendingPauseFindsNoChannel) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 100));
    downloadQ8(chip, 0);
    // The pause after the success runs on this timer.
    ASSERT_TRUE(loop_.isTimerRunning(3003));
    window_->onStartStop();
    EXPECT_FALSE(window_->batch.downloading());
    EXPECT_FALSE(record(0).port.isOpen);
    EXPECT_TRUE(record(0).session.awaitingHandshake());
    EXPECT_EQ(view_.rows[0].status, "Ready");
    EXPECT_TRUE(view_.rows[0].portBoxEnabled);
    EXPECT_EQ(view_.controlText(kStartStopButton), "Start Download");
    EXPECT_NE(logText().find("取消下载"), std::string::npos);
    EXPECT_NE(logText().find("killtimers中的串口:[3]"), std::string::npos);
    // Stop leaves the timer to fire; when it does, it finds no open channel, logs "shake error"
    // and stops.
    EXPECT_TRUE(loop_.isTimerRunning(3003)) << "Stop leaves the pause running";
    loop_.advanceBy(1000);
    EXPECT_NE(logText().find("shake error"), std::string::npos);
    EXPECT_FALSE(loop_.isTimerRunning(3003));
    EXPECT_FALSE(loop_.isTimerRunning(3));
}

TEST_F(ChannelTest, StopDuringADownloadAndStartAgain) {
    // Fixed-image mode: the browse button stays off while a batch runs and after Stop.
    window_->config.allowChooseFile = false;
    ScriptedChip chip(3);
    const std::string image = makeImage("app.bin", 2049);
    startBatch({&chip}, image);
    EXPECT_FALSE(view_.controlEnabled(kBrowseButton));
    EXPECT_FALSE(view_.rows[0].portBoxEnabled);
    EXPECT_EQ(view_.controlText(kStartStopButton), "Stop Download");
    runUntilDue(chip, 0, 0x04);
    window_->onStartStop();
    EXPECT_FALSE(view_.controlEnabled(kBrowseButton)) << "fixed-image mode keeps browsing off";
    // Stop also stops timer 1003.
    EXPECT_FALSE(loop_.isTimerRunning(1003));

    window_->onStartStop();
    ASSERT_TRUE(window_->batch.downloading());
    EXPECT_TRUE(record(0).port.isOpen);
    // Start builds a new record for the channel, so the packet count begins again at 1.
    EXPECT_EQ(record(0).session.packetNumber(), 1) << "a fresh record";
    chip.receiveAvailable();
    expectSync(chip);
}

struct StartCheckCase {
    const char* name;
    // One entry per row; a row's port is chosen by finding its text among the row's port items.
    std::vector<const char*> choices;  // "" for a row without a choice
    const char* message;
};

class StartCheckTest : public ChannelTest, public ::testing::WithParamInterface<StartCheckCase> {};

TEST_P(StartCheckTest, StartRefusesWhatCannotRun) {
    const StartCheckCase& c = GetParam();
    window_->buildChannelRows(static_cast<int>(c.choices.size()));
    for (std::size_t i = 0; i < c.choices.size(); ++i) {
        const int row = static_cast<int>(i);
        window_->rows.fillPortBox(row, {"COM3", "COM5"});
        const std::string choice = c.choices[i];
        const auto& items = window_->rows.row(row).portItems;
        const auto at = std::find(items.begin(), items.end(), choice);
        // An empty choice leaves its row unselected.
        if (!choice.empty()) {
            window_->onPortSelected(row, static_cast<int>(at - items.begin()));
        }
    }
    window_->setImage(makeImage("app.bin", 100));
    window_->onStartStop();
    EXPECT_FALSE(window_->batch.downloading());
    // Exactly one message box, and the same text goes to the log.
    ASSERT_EQ(view_.messageBoxes.size(), 1u);
    EXPECT_EQ(view_.messageBoxes[0], c.message);
    EXPECT_NE(logText().find(c.message), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, StartCheckTest,
    ::testing::Values(
        StartCheckCase{"nothing_chosen", {"", ""}, "Please select at least one device before proceeding"},
        StartCheckCase{
            "same_port_twice", {"COM3", "COM3"}, "Please ensure there are no conflicts in selected COM ports"},
        StartCheckCase{"usb_then_com", {"USB", "COM5"}, "Please ensure all selected devices are USB type"},
        StartCheckCase{"com_then_usb", {"COM5", "USB"}, "Please ensure all selected devices are USB type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, StartRefusesAMissingImage) {
    ScriptedChip chip(3);
    window_->buildChannelRows(1);
    window_->rows.fillPortBox(0, {"COM3"});
    window_->onPortSelected(0, 1);
    // Chosen while it was there, gone by Start.
    const std::string gone = makeImage("gone.bin", 100);
    window_->setImage(gone);
    // The file is removed after it was chosen, so only the check at Start can find it gone.
    std::remove(gone.c_str());
    window_->onStartStop();
    EXPECT_FALSE(window_->batch.downloading());
    ASSERT_EQ(view_.messageBoxes.size(), 1u);
    EXPECT_EQ(view_.messageBoxes[0], "[" + programDir() + "gone.bin]File not found1");
    // The refused Start opens no port.
    EXPECT_FALSE(record(0).port.isOpen);
}

TEST_F(ChannelTest, PortThatDoesNotOpenLeavesTheOtherChannelsRunning) {
    ScriptedChip chip(3);
    window_->buildChannelRows(2);
    window_->rows.fillPortBox(0, {"COM3", "COM9"});
    // The channel on COM9 fails to open, while the other row's channel runs on COM3.
    window_->onPortSelected(0, 2);  // COM9 does not exist
    window_->rows.fillPortBox(1, {"COM3", "COM9"});
    window_->onPortSelected(1, 1);
    window_->setImage(makeImage("app.bin", 100));
    window_->onStartStop();
    EXPECT_TRUE(window_->batch.downloading());
    EXPECT_EQ(rowFailure(0), "打开失败");
    EXPECT_NE(logText().find("[串口9]打开失败!请检查："), std::string::npos);
    EXPECT_TRUE(record(1).port.isOpen);
    loop_.advanceBy(10);
    // The working channel writes its ten-byte sync pattern.
    EXPECT_EQ(chip.receive(10), Bytes(10, 0x99));
}

TEST_F(ChannelTest, FailureColoursTheRowOfTheChannelNotOfItsPortNumber) {
    // The chip is on port 7 but its channel is row 0, and that row is the one coloured.
    ScriptedChip chip(7);
    startBatch({&chip}, makeImage("app.bin", 100));
    runUntilDue(chip, 0, 0x02);
    deliver(chip, 0, statusReply(0x02, 2));
    EXPECT_EQ(rowFailure(0), "Failed: 串口[7] step2: Length error");
    // The status gives the step and cause in words, without the port prefix of the failure text.
    EXPECT_EQ(view_.rows[0].status, "Failed at key block: length error");  // in English words only
    EXPECT_EQ(view_.rows[0].progressColor, kFailColor);
}

TEST_F(ChannelTest, HangUpIsACommunicationError) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    runUntilDue(chip, 0, 0x04);
    chip.hangUp();
    // The channel notices the hang-up on its own; pumpUntil runs the loop until the port is
    // closed.
    ASSERT_TRUE(pumpUntil([&] { return !record(0).port.isOpen; }));
    EXPECT_EQ(rowFailure(0), "通讯出错");
    EXPECT_EQ(view_.rows[0].status, "Failed at data: port failed or gone");
    EXPECT_EQ(view_.rows[0].progressColor, kFailColor);
    // The failure also stops timer 1003.
    EXPECT_FALSE(loop_.isTimerRunning(1003));
}

TEST_F(ChannelTest, CommandLineRunEndsRightAfterTheLastChannel) {
    window_->setRunMode({.commandLine = true});
    ScriptedChip good(3);
    ScriptedChip bad(4);
    startBatch({&good, &bad}, makeImage("app.bin", 100));
    EXPECT_NE(logText().find("download start!"), std::string::npos);
    loop_.advanceBy(10);
    good.receiveAvailable();
    bad.receiveAvailable();
    Identity other;
    other.csn = {9, 9, 9, 9, 9, 9};
    deliver(good, 0, identityFrame({}));
    // A different CSN, so the repeat guard does not touch the second channel.
    deliver(bad, 1, identityFrame(other));
    loop_.advanceBy(100);
    ASSERT_EQ(good.receiveFrame().size(), 293u);
    ASSERT_EQ(bad.receiveFrame().size(), 293u);
    deliver(good, 0, statusReply(0x02, 0));
    good.receiveFrame();
    deliver(good, 0, statusReply(0x03, 0));
    acknowledgePackets(good, 0, good.receiveFrame());
    deliver(good, 0, statusReply(0x05, 0));
    ASSERT_EQ(good.receiveFrame(), kFinishFrame);
    deliver(good, 0, statusReply(0x06, 0));
    // In command-line mode a channel closes its port after one chip and is marked finished; the
    // window stays open while another channel runs.
    EXPECT_FALSE(record(0).port.isOpen) << "a command-line channel ends after one chip";
    EXPECT_TRUE(record(0).finished);
    EXPECT_FALSE(view_.closed);
    EXPECT_FALSE(loop_.isTimerRunning(3003)) << "no pause: the channel has ended";

    // The last running channel fails, so the whole run ends: the window closes and the loop is
    // asked to quit.
    deliver(bad, 1, statusReply(0x02, 2));
    EXPECT_TRUE(view_.closed);
    EXPECT_TRUE(loop_.quitRequested());
    const std::string log = logText();
    EXPECT_NE(log.find("com[3]download success:Success!"), std::string::npos);
    const std::string lastChannel = "com[4]download fail:串口[4] step2: Length error!}\n";
    const std::size_t at = log.find(lastChannel);
    ASSERT_NE(at, std::string::npos) << log;
    // The next window line (the port's own close trace may come between) is
    // the end, and it is the last line.
    const std::size_t endLine = log.find("\n{", at);
    ASSERT_NE(endLine, std::string::npos);
    EXPECT_NE(log.find("download end!}\n", endLine), std::string::npos);
    // The end line is the log's last line: its newline is the log's final character.
    EXPECT_EQ(log.find('\n', endLine + 1) + 1, log.size()) << log.substr(at);
}

TEST_F(ChannelTest, CommandLineRunCountsAPortThatDoesNotOpenAsEnded) {
    window_->setRunMode({.commandLine = true});
    window_->buildChannelRows(1);
    window_->rows.fillPortBox(0, {"COM9"});
    window_->onPortSelected(0, 1);
    window_->setImage(makeImage("app.bin", 100));
    // A port that fails to open ends its channel at Start, and it was the only one, so the window
    // closes.
    window_->onStartStop();
    EXPECT_NE(logText().find("com[9]download fail:打开失败!"), std::string::npos);
    EXPECT_TRUE(view_.closed);
}

TEST_F(ChannelTest, CommandLineTimeOutEndsTheChannel) {
    window_->setRunMode({.commandLine = true});
    // With a 500 ms time-out, 600 ms with no reply ends the data exchange.
    window_->config.timeOutMs = 500;
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    runUntilDue(chip, 0, 0x04);
    loop_.advanceBy(600);
    EXPECT_NE(logText().find("com[3]download fail:timeout in data interaction!"), std::string::npos);
    EXPECT_TRUE(view_.closed);
}

TEST_F(ChannelTest, RunLimitClosesTheWindow) {
    window_->setRunMode({.commandLine = true});
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 100));
    // The test sets the run-limit timer itself; when it fires, the window closes with the log
    // line.
    loop_.setTimer(kRunLimitTimer, 60'000);
    loop_.advanceBy(60'000);
    EXPECT_NE(logText().find("sys exit by timeout!"), std::string::npos);
    EXPECT_TRUE(view_.closed);
}

}  // namespace
}  // namespace qv::test
