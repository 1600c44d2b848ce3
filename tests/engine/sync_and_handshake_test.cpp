// The sync phase and the handshake in virtual time: how often the sync
// pattern goes out, the wait before the step-2 and step-3 frames, the
// identity checks and the replies too short to read.
#include "engine_test_support.h"

#include "engine/channel_session.h"

namespace qv::test {
namespace {

class SyncAndHandshakeTest : public EngineTest {};

TEST_F(SyncAndHandshakeTest, UartPortGetsTheSyncPatternEveryTenMilliseconds) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    EXPECT_TRUE(chip.receiveAvailable().empty());
    // Each 10 ms tick sends ten pattern bytes to a UART port: 10 bytes after 10 ms, 90 more over
    // the next 90 ms, and nothing until the clock moves again.
    loop_.advanceBy(10);
    EXPECT_EQ(chip.receive(10), Bytes(10, 0x99));
    loop_.advanceBy(90);
    EXPECT_EQ(chip.receive(90), Bytes(90, 0x99));
    EXPECT_TRUE(chip.receiveAvailable().empty());
    EXPECT_EQ(record(0).session.state(), kStateSync);
}

// A chip port gets the pattern once, and again each second while its chip
// stays silent: a pattern the chip missed must not leave the row waiting.
TEST_F(SyncAndHandshakeTest, ChipUsbPortGetsTheSyncPatternOnceASecond) {
    // With the chips' USB ids the record is marked USB and the log names cdc.
    ScriptedChip chip(3, /*chipUsbPort=*/true);
    startBatch({&chip}, makeImage("app.bin", 2049));
    // The pattern goes out by 200 ms, nothing follows up to 900 ms, and it goes out again by 1100
    // ms, about a second after the first.
    loop_.advanceBy(200);
    EXPECT_EQ(chip.receiveAvailable(), Bytes(10, 0x99));
    EXPECT_TRUE(record(0).isUsb);
    EXPECT_NE(logText().find("cdc"), std::string::npos);
    loop_.advanceBy(700);
    EXPECT_TRUE(chip.receiveAvailable().empty());
    loop_.advanceBy(200);
    EXPECT_EQ(chip.receiveAvailable(), Bytes(10, 0x99));
}

TEST_F(SyncAndHandshakeTest, FramesAreTracedWhenTracingIsOn) {
    // With debug on, received and sent frames are logged in hex under the port number, but sync
    // bytes are never logged.
    window_->config.debug = true;
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    expectSync(chip);
    deliver(chip, 0, identityFrame({}));
    loop_.advanceBy(100);
    const Bytes step2 = chip.receiveFrame();
    ASSERT_EQ(step2.size(), 293u);
    const std::string log = logText();
    EXPECT_NE(log.find("receive data[3]:AA01240011110011223344"), std::string::npos);
    EXPECT_NE(log.find("串口[3] send:550221011111"), std::string::npos);
    EXPECT_EQ(log.find("send:99999999"), std::string::npos) << "the sync pattern is never traced";
}

TEST_F(SyncAndHandshakeTest, SyncPhaseNeverTimesOut) {
    window_->config.timeOutMs = 300;
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    // Even with a 300 ms setting, 5000 ms of sync bring no time-out, and the channel still awaits
    // a handshake.
    loop_.advanceBy(5000);
    chip.receiveAvailable();
    EXPECT_EQ(logText().find("timeout in data interaction"), std::string::npos);
    EXPECT_TRUE(record(0).session.awaitingHandshake());
}

TEST_F(SyncAndHandshakeTest, FirstIdentityIsAnsweredAfterOneHundredMilliseconds) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    expectSync(chip);
    deliver(chip, 0, identityFrame({}));
    // After the identity even the sync bytes stop; step 2 goes out exactly 100 ms after it, not at
    // 99.
    loop_.advanceBy(99);
    EXPECT_TRUE(chip.receiveAvailable().empty()) << "neither sync nor step 2 before the delay";
    loop_.advanceBy(1);
    const Bytes step2 = chip.receiveFrame();
    ASSERT_EQ(step2.size(), 293u);
    EXPECT_EQ(step2[0], 0x55);
    EXPECT_EQ(step2[1], 0x02);
    // Bytes 4 and 5 hold the stage low byte first, and the default identity's stage is echoed
    // there.
    EXPECT_EQ(step2[4] | (step2[5] << 8), 0x1111) << "the chip's own stage heads step 2";
    EXPECT_NE(logText().find("延时时间为:[100]ms"), std::string::npos);
    EXPECT_EQ(record(0).session.csn(), "001122334455");
    EXPECT_EQ(record(0).session.chipRxTimeoutMs(), 20);
    // The chip is counted and shown once its identity is taken. 2049 bytes at 1024 per packet make
    // 1024+1024+1, so the bar's maximum is 3.
    EXPECT_EQ(window_->batch.totalCount(), 1);
    EXPECT_EQ(view_.controlText(kTotalCountText), "1");
    EXPECT_EQ(view_.rows[0].status, "Downloading");
    EXPECT_EQ(view_.rows[0].progressMaximum, 3);
}

// The step-3 frame waits for the receive time-out the chip announced, less
// 100 ms, at most 100 ms.
struct DelayCase {
    // The receive time-out the chip announces. As these cases read it, the low byte in ms is
    // multiplied by the high byte, and a high byte of 0 leaves the low byte as it is.
    std::uint16_t debugTiming;
    // The expected wait between the step-2 acknowledgement and the step-3 frame.
    int delayMs;
};

class SendDelayTest : public EngineTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(SendDelayTest, StepThreeFollowsTheAnnouncedReceiveTimeOut) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    expectSync(chip);
    Identity identity;
    identity.debugTiming = GetParam().debugTiming;
    deliver(chip, 0, identityFrame(identity));
    loop_.advanceBy(100);
    ASSERT_EQ(chip.receiveFrame().size(), 293u);
    deliver(chip, 0, statusReply(0x02, 0));
    // The announced time less 100, at most 100: 150 gives 50 and 300 gives 100, while 100 or less
    // sends at once. The frame must not appear a millisecond early.
    if (GetParam().delayMs > 0) {
        loop_.advanceBy(static_cast<std::uint64_t>(GetParam().delayMs - 1));
        EXPECT_TRUE(chip.receiveAvailable().empty());
        loop_.advanceBy(1);
    }
    const Bytes step3 = chip.receiveFrame(300);
    // The step-3 frame is 278 bytes against step 2's 293.
    ASSERT_EQ(step3.size(), 278u);
    EXPECT_EQ(step3[1], 0x03);
}

INSTANTIATE_TEST_SUITE_P(Timings, SendDelayTest,
                         ::testing::Values(DelayCase{0x0096, 50},   // 150 ms announced
                                           DelayCase{0x0064, 0},    // 100 ms
                                           DelayCase{0x0014, 0},    // 20 ms
                                           DelayCase{0x0364, 100},  // 3 x 100 ms, capped
                                           DelayCase{0x0000, 0}));  // nothing announced

// A step-3 reply that comes while the step-3 frame still waits for its send
// delay moves the channel on to the data; the delay, when it ends, must not
// send the first data packet a second time.
TEST_F(SyncAndHandshakeTest, ReplyDuringTheSendDelaySendsNothingTwice) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    expectSync(chip);
    Identity slow;
    slow.debugTiming = 0x0096;  // 150 ms announced: the step-3 frame waits 50 ms
    deliver(chip, 0, identityFrame(slow));
    loop_.advanceBy(100);
    ASSERT_EQ(chip.receiveFrame().size(), 293u);
    deliver(chip, 0, statusReply(0x02, 0));
    // The step-3 reply comes before the 50 ms delay ends, while the step-3 frame still waits. The
    // channel moves on, and the first data packet (1030 bytes, 1024 of them data) goes out at
    // once.
    deliver(chip, 0, statusReply(0x03, 0));
    const Bytes packet = chip.receiveFrame(300);
    ASSERT_EQ(packet.size(), 1030u);
    loop_.advanceBy(50);
    EXPECT_TRUE(chip.receiveAvailable().empty()) << "packet 1 went out once";
    // The delayed-send timer for COM 3 is gone, so the end of the delay sends nothing.
    EXPECT_FALSE(loop_.isTimerRunning(kDelayedSendTimerBase + 3));
    deliver(chip, 0, statusReply(0x04, 0));
    const Bytes next = chip.receiveFrame(300);
    ASSERT_EQ(next.size(), 1030u);
    const Bytes image = patternBytes(2049);
    // A data frame holds its data between a 4-byte head and 2 trailing bytes; packet 2 carries
    // image bytes 1024 to 2047.
    EXPECT_EQ(Bytes(next.begin() + 4, next.end() - 2), Bytes(image.begin() + 1024, image.begin() + 2048))
        << "packet 2 follows packet 1";
}

TEST_F(SyncAndHandshakeTest, IdentityIsLoggedWithItsTimeOuts) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    expectSync(chip);
    Identity identity;
    // 0x0214 gives a 40 ms receive time-out, and an EInfo of -1 is logged as eight hex digits.
    identity.debugTiming = 0x0214;
    identity.eInfo = -1;
    deliver(chip, 0, identityFrame(identity));
    const std::string log = logText();
    EXPECT_NE(log.find("串口[3] \nchip Stage:debug stage\nCSN:001122334455\nCInfo:0001\nESN:"), std::string::npos);
    EXPECT_NE(log.find("\nEInfo:ffffffff\nApp version:0100\nuart sync timeout:20ms\nusb sync timeout:1280ms\n"
                       "receive timeout:40ms\n"),
              std::string::npos);
    EXPECT_NE(log.find("串口[3] step1...\n"), std::string::npos);
    EXPECT_EQ(record(0).session.chipRxTimeoutMs(), 40);
}

struct ProductStageCase {
    const char* image;
    std::int16_t cInfo;
    const char* failure;  // empty: accepted
};

class ProductStageTest : public EngineTest, public ::testing::WithParamInterface<ProductStageCase> {};

TEST_P(ProductStageTest, ProductStageChipTakesOnlyASignedImageOfItsSeries) {
    const std::string name = GetParam().image;
    const Bytes application = patternBytes(1500);
    const std::string path = programDir() + name;
    // A name ending in ".bin" gets the plain application and any other name a signed file. The
    // test matches case-sensitively, so app.SIGX is signed.
    writeFile(path, name.ends_with(".bin") ? application : signedFile(application));
    ScriptedChip chip(3);
    startBatch({&chip}, path);
    expectSync(chip);
    Identity identity;
    // The records test shows that a stage of 0x7777 is recorded as product.
    identity.stage = 0x7777;
    identity.cInfo = GetParam().cInfo;
    deliver(chip, 0, identityFrame(identity));
    const std::string failure = GetParam().failure;
    if (failure.empty()) {
        loop_.advanceBy(100);
        EXPECT_EQ(chip.receiveFrame().size(), 293u);
        EXPECT_EQ(view_.rows[0].status, "Downloading");
        return;
    }
    EXPECT_EQ(rowFailure(0), "Failed: " + failure);
    EXPECT_EQ(view_.rows[0].progressColor, kFailColor);
    EXPECT_EQ(record(0).session.state(), kStateIdle);
    EXPECT_EQ(window_->batch.totalCount(), 0) << "a refused chip starts no download";
    // The channel waits for the next chip at once.
    EXPECT_TRUE(record(0).session.awaitingHandshake());
    EXPECT_TRUE(record(0).active);
    // The refused channel keeps running: after 100 ms the chip gets only 100 pattern bytes and no
    // step-2 frame.
    loop_.advanceBy(100);
    const Bytes after = chip.receiveAvailable();
    EXPECT_EQ(after, Bytes(100, 0x99)) << "no step-2 frame, only the sync pattern again";
}

// A plain image is always refused. In these cases .sigx goes with cInfo 1 and .sig with 0 or 2,
// and the extension matches in any case.
INSTANTIATE_TEST_SUITE_P(Images, ProductStageTest,
                         ::testing::Values(ProductStageCase{"app.bin", 0, "未签名固件"},
                                           ProductStageCase{"app.bin", 1, "未签名固件"},
                                           ProductStageCase{"app.sigx", 0, "固件芯片不匹配"},
                                           ProductStageCase{"app.sig", 1, "固件芯片不匹配"},
                                           ProductStageCase{"app.sig", 0, ""}, ProductStageCase{"app.SIGX", 1, ""},
                                           ProductStageCase{"app.sig", 2, ""}));

// Fields read from a reply must be in it.
TEST_F(SyncAndHandshakeTest, IdentityShorterThanItsFieldsFailsTheChannel) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    expectSync(chip);
    // 20 payload bytes plus 6 of framing make 26, short of the 40 the identity's fields need.
    Bytes payload(20, 0x11);  // a CRC-correct identity of 26 bytes
    deliver(chip, 0, chipFrame(0x01, payload));
    EXPECT_EQ(rowFailure(0), "Failed: 串口[3] step1 identity too short: 26 bytes, 40 needed");
    EXPECT_EQ(window_->batch.totalCount(), 0);
}

TEST_F(SyncAndHandshakeTest, ReplyWithoutStatusByteFailsTheChannel) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    expectSync(chip);
    deliver(chip, 0, identityFrame({}));
    loop_.advanceBy(100);
    ASSERT_EQ(chip.receiveFrame().size(), 293u);
    // An empty payload leaves a 6-byte frame, and the status byte would be the seventh.
    deliver(chip, 0, chipFrame(0x02, {}));
    EXPECT_EQ(rowFailure(0), "Failed: 串口[3] step2 reply too short: 6 bytes, 7 needed");
}

}  // namespace
}  // namespace qv::test
