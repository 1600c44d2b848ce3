// How a download fails, in virtual time: every failure status with its
// message, frames that do not fit the channel's state, a wrong check value,
// and the reply watchdog.
#include "engine_test_support.h"

namespace qv::test {
namespace {

struct StatusCase {
    const char* name;
    std::uint8_t command;
    std::uint8_t status;
    std::int16_t cInfo;
    const char* message;
};

class FailureStatusTest : public EngineTest, public ::testing::WithParamInterface<StatusCase> {};

// Each case names the step whose reply fails (`command`), the status byte that reply carries, the
// cInfo the chip announces so that runUntilDue reaches that step, and the text that must follow
// "Failed: " on the row.
TEST_P(FailureStatusTest, FailureStatusFailsTheChannelWithItsMessage) {
    const StatusCase& c = GetParam();
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    Identity identity;
    identity.cInfo = c.cInfo;
    // Only the step-10 case gives cInfo 0; with that identity the run goes on to the final report
    // 0x10, as the other step-10 tests also show.
    runUntilDue(chip, 0, c.command, identity);
    deliver(chip, 0, statusReply(c.command, c.status));

    EXPECT_EQ(rowFailure(0), std::string("Failed: ") + c.message);
    EXPECT_EQ(view_.rows[0].progressColor, kFailColor);
    EXPECT_EQ(record(0).session.state(), kStateIdle);
    // The total is 1 while successes stay 0: the chip counted as tried once its identity was
    // taken, and the failure adds nothing to the successes.
    EXPECT_EQ(window_->batch.successCount(), 0);
    EXPECT_EQ(window_->batch.totalCount(), 1);
    // The channel waits for the next chip at once.
    EXPECT_TRUE(record(0).session.awaitingHandshake());
    // Drains whatever the tool already wrote, so that expectSync reads only the pattern that goes
    // out after the failure.
    chip.receiveAvailable();
    expectSync(chip);
}

// Status 5 has text of its own for each step (empty after the prefix for step 2), a code without
// text reads "Unknown error", and only steps 2 to 4 carry the port prefix.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FailureStatusTest,
    ::testing::Values(StatusCase{"step2_crc", 0x02, 1, 1, "串口[3] step2: Device CRC verification failed"},
                      StatusCase{"step2_length", 0x02, 2, 1, "串口[3] step2: Length error"},
                      StatusCase{"step2_verification", 0x02, 3, 1, "串口[3] step2: Verification error"},
                      StatusCase{"step2_own_text", 0x02, 5, 1, "串口[3] step2:"},
                      StatusCase{"step2_address", 0x02, 6, 1, "串口[3] step2: Start address error"},
                      StatusCase{"step2_unknown", 0x02, 0x42, 1, "串口[3] step2: Unknown error"},
                      StatusCase{"step3_key", 0x03, 5, 1, "串口[3] step3:公钥写入失败"},
                      StatusCase{"step3_length", 0x03, 2, 1, "串口[3] step3: Length error"},
                      StatusCase{"step4_crc", 0x04, 1, 1, "串口[3] step4: Device CRC verification failed"},
                      StatusCase{"step4_length", 0x04, 2, 1, "串口[3] step4: Length error"},
                      StatusCase{"step4_verification", 0x04, 3, 1, "串口[3] step4: Verification error"},
                      StatusCase{"step5_verification", 0x05, 3, 1, "step5: Verification error"},
                      StatusCase{"step5_address", 0x05, 6, 1, "step5: Start address error"},
                      StatusCase{"step6_write", 0x06, 5, 1, "step6:擦除或写入错误\n"},
                      StatusCase{"step6_unknown", 0x06, 9, 1, "step6: Unknown error"},
                      StatusCase{"step10_crc", 0x10, 1, 0, "step10: Device CRC verification failed"}),
    [](const auto& info) { return std::string(info.param.name); });

class FrameCheckTest : public EngineTest {};

TEST_F(FrameCheckTest, ReplyOfAnotherStepFailsTheChannelAsUnexpected) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    // The verify report 0x05 is due, so a step-4 acknowledgement answers a step the channel has
    // already left; the row fails and the log gets the same text.
    runUntilDue(chip, 0, 0x05);
    deliver(chip, 0, statusReply(0x04, 0));
    EXPECT_EQ(rowFailure(0), "Failed: step04 非预期,请重新下载该设备");
    EXPECT_NE(logText().find("step04 非预期,请重新下载该设备"), std::string::npos);
    EXPECT_EQ(record(0).session.state(), kStateIdle);
}

TEST_F(FrameCheckTest, WrongCheckValueFailsTheChannel) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    runUntilDue(chip, 0, 0x04);
    Bytes reply = statusReply(0x04, 0);
    // The check value is the frame's last byte; flipping all its bits makes it wrong whatever it
    // was.
    reply.back() ^= 0xFF;
    deliver(chip, 0, reply);
    EXPECT_EQ(rowFailure(0), "Failed: step04 CRC检验:失败");
    // The count stays at 1 because the failed acknowledgement never lets packet 2 go out.
    EXPECT_EQ(record(0).session.packetNumber(), 1);
}

TEST_F(FrameCheckTest, FinalReportOfWrongCheckValueIsNamedStepTen) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    Identity q7;
    q7.cInfo = 0;
    runUntilDue(chip, 0, 0x10, q7);
    Bytes report = statusReply(0x10, 0);
    report[4] = 1;  // the check value no longer fits
    deliver(chip, 0, report);
    // The failure is named after the report's command, 0x10, in the same way the acknowledgement
    // above is named step04.
    EXPECT_EQ(rowFailure(0), "Failed: step10 CRC检验:失败");
}

TEST_F(FrameCheckTest, FrameWhileIdleIsOnlyLogged) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    runUntilDue(chip, 0, 0x02);
    deliver(chip, 0, statusReply(0x02, 2));  // fails: the channel is idle until the sync timer ticks
    ASSERT_EQ(record(0).session.state(), kStateIdle);
    const std::string failed = rowFailure(0);
    // A frame that reaches an idle channel is only logged, and the row keeps the earlier failure
    // text.
    deliver(chip, 0, statusReply(0x03, 0));
    EXPECT_NE(logText().find("step03 error,请重新下载该设备"), std::string::npos);
    EXPECT_EQ(rowFailure(0), failed) << "the channel is not failed again";
    // The clock has not moved, so the sync timer has not ticked; an empty read shows the stray
    // frame drew no answer.
    EXPECT_TRUE(chip.receiveAvailable().empty());
}

TEST_F(FrameCheckTest, UnknownDataAndFramesForClosedPortsAreDropped) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    const Bytes step2 = runUntilDue(chip, 0, 0x02);
    // Two bytes that form no frame change nothing, and the channel stays in step 2.
    deliver(chip, 0, {0x12, 0x34});
    EXPECT_EQ(record(0).session.state(), kStateStep2);
    window_->onStartStop();  // Stop closes the port
    EXPECT_FALSE(record(0).port.isOpen);
    // The port is closed, so these bytes are lost; pumping for 100 ms only delivers what was
    // already posted, and the row keeps Stopped.
    chip.send(statusReply(0x02, 0));
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(view_.rows[0].status, "Stopped");  // cut after its identity
}

// The reply watchdog: quiet at exactly timeOutMs after the last send, firing
// on the next tick.
struct WatchdogCase {
    // The timeOutMs the test sets on the window's config.
    int configured;
    // The wait the watchdog acts on: 5000 ms when the setting is zero or below.
    int effective;
};

class WatchdogTest : public EngineTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogTest, ReplyThatDoesNotComeTimesTheChannelOut) {
    window_->config.timeOutMs = GetParam().configured;
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    runUntilDue(chip, 0, 0x04);  // packet 1 went out just now
    const auto effective = static_cast<std::uint64_t>(GetParam().effective);
    // Exactly the effective wait after the send the watchdog stays quiet; the next 100 ms bring
    // the tick that fires it. For example, with 3000 the row still downloads at 3000 ms and has
    // failed by 3100.
    loop_.advanceBy(effective);
    EXPECT_EQ(logText().find("timeout in data interaction"), std::string::npos);
    EXPECT_EQ(view_.rows[0].status, "Downloading");
    loop_.advanceBy(100);
    EXPECT_NE(logText().find("com[3]timeout in data interaction!"), std::string::npos);
    EXPECT_EQ(rowFailure(0), "数据上报超时");
    EXPECT_EQ(view_.rows[0].progressColor, kFailColor);
    EXPECT_EQ(record(0).session.state(), kStateIdle);
    EXPECT_TRUE(record(0).session.awaitingHandshake());
    // A reply that comes after all is only logged.
    deliver(chip, 0, statusReply(0x04, 0));
    // The late reply leaves the successes at 0 and the row's text unchanged.
    EXPECT_EQ(window_->batch.successCount(), 0);
    EXPECT_EQ(rowFailure(0), "数据上报超时");
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, WatchdogTest,
                         ::testing::Values(WatchdogCase{3000, 3000}, WatchdogCase{0, 5000}, WatchdogCase{-20, 5000}));

TEST_F(FrameCheckTest, MissingVerifyReportTimesOut) {
    window_->config.timeOutMs = 1000;
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    // The verify report is watched like any other reply: the row still downloads 1000 ms after the
    // last packet and has timed out 100 ms later.
    runUntilDue(chip, 0, 0x05);
    loop_.advanceBy(1000);
    EXPECT_EQ(view_.rows[0].status, "Downloading");
    loop_.advanceBy(100);
    EXPECT_EQ(rowFailure(0), "数据上报超时");
}

// A Q7 chip writes its flash before it reports: however long that takes, no
// watchdog ends the wait (the run limit and Stop do).
TEST_F(FrameCheckTest, FinalReportIsAwaitedWithoutAWatchdog) {
    window_->config.timeOutMs = 1000;
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    Identity q7;
    q7.cInfo = 0;
    runUntilDue(chip, 0, 0x10, q7);
    // The timer is looked up at its base plus 3, the chip's COM number; none runs while the final
    // report is awaited.
    EXPECT_FALSE(loop_.isTimerRunning(kReplyWatchdogTimerBase + 3));
    // 2100 ms is well past the 1000 ms setting and its tick, yet the row still downloads, and a
    // success report then counts.
    loop_.advanceBy(2100);
    EXPECT_EQ(view_.rows[0].status, "Downloading");
    deliver(chip, 0, statusReply(0x10, 0));
    EXPECT_EQ(window_->batch.successCount(), 1);
}

TEST_F(FrameCheckTest, FinalReportAskedAgainIsAwaitedAgain) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    Identity q7;
    q7.cInfo = 0;
    runUntilDue(chip, 0, 0x10, q7);
    // Status 4 on the final report keeps the channel waiting for it and the tool sends nothing; a
    // later status 0 completes the chip.
    deliver(chip, 0, statusReply(0x10, 4));
    EXPECT_TRUE(record(0).session.awaitingFinalReport());
    EXPECT_TRUE(chip.receiveAvailable().empty());
    deliver(chip, 0, statusReply(0x10, 0));
    EXPECT_EQ(window_->batch.successCount(), 1);
}

}  // namespace
}  // namespace qv::test
