// The image transfer in virtual time: data packets, the verify report, step 6
// and the final report, success and the pause before the next chip.
#include "engine_test_support.h"

#include "wire/crc.h"

namespace qv::test {
namespace {

// The exact frame a Q8 chip must receive after its verify report or after the last extra area,
// compared byte for byte.
const Bytes kFinishFrame{0x55, 0x06, 0x03, 0x00, 0x03, 0xC3, 0x69};

// Rebuilds the sent image by dropping a 4-byte head and a 2-byte tail from each packet, e.g. a
// 1030-byte packet yields 1024 data bytes.
Bytes payloadOf(const std::vector<Bytes>& packets) {
    Bytes data;
    for (const Bytes& packet : packets) {
        // Step 4 data starts at offset 4; step 6 data frames carry an extra byte there, so they
        // are sliced from offset 5 instead.
        data.insert(data.end(), packet.begin() + 4, packet.end() - 2);
    }
    return data;
}

class TransferTest : public EngineTest {};

// 2049 bytes go out as 1024 + 1024 + 1, so the packets are 1030, 1030 and 7 bytes long, and each
// acknowledged packet moves the bar by one.
TEST_F(TransferTest, Q8BinaryIsSentInPacketsThenFinishedAndTheNextChipAwaited) {
    const std::string image = makeImage("app.bin", 2049);
    ScriptedChip chip(3);
    startBatch({&chip}, image);
    const std::vector<Bytes> packets = acknowledgePackets(chip, 0, handshake(chip, 0));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].size(), 1030u);
    EXPECT_EQ(packets[2].size(), 7u);
    // Bytes 2 and 3 hold a little-endian length of everything after the 4-byte head: 7 - 4 = 3
    // here.
    EXPECT_EQ(packets[2][2] | (packets[2][3] << 8), 3);
    EXPECT_EQ(payloadOf(packets), patternBytes(2049));
    EXPECT_EQ(record(0).session.state(), kStateVerify);
    EXPECT_EQ(view_.rows[0].progressPosition, 3);

    deliver(chip, 0, statusReply(0x05, 0));
    EXPECT_NE(logText().find("串口[3]  step5:verify success!"), std::string::npos);
    EXPECT_EQ(chip.receiveFrame(), kFinishFrame) << "a Q8 chip gets the finish frame, even without extra files";
    deliver(chip, 0, statusReply(0x06, 0));

    EXPECT_EQ(window_->batch.successCount(), 1);
    EXPECT_EQ(view_.controlText(kSuccessCountText), "1");
    EXPECT_EQ(view_.rows[0].status, "Success");
    EXPECT_EQ(view_.rows[0].progressColor, kSuccessColor);
    EXPECT_EQ(record(0).session.state(), kStateIdle);
    EXPECT_EQ(record(0).lastCsn, "001122334455");
    // The default gap is one second, logged in milliseconds as downloadGapMs gives it.
    EXPECT_NE(logText().find("two download gap time(ms):1000"), std::string::npos);

    // A late reply within the pause is only logged.
    deliver(chip, 0, statusReply(0x06, 0));
    // The late 0x06 reply arrives after the channel went idle, so it is logged as a step 6 error
    // but changes neither the count nor the row.
    EXPECT_NE(logText().find("step06 error,请重新下载该设备"), std::string::npos);
    EXPECT_EQ(window_->batch.successCount(), 1);
    EXPECT_EQ(view_.rows[0].status, "Success");

    // With a 1000 ms gap, 999 ms sends nothing, and the last millisecond brings the sync pattern.
    loop_.advanceBy(999);
    EXPECT_TRUE(chip.receiveAvailable().empty()) << "nothing during the pause";
    loop_.advanceBy(1);
    EXPECT_TRUE(record(0).session.awaitingHandshake());
    expectSync(chip);
}

// A gap of 0 s still waits for the next timer tick: one millisecond is enough to resync.
TEST_F(TransferTest, GapOfZeroSecondsResyncsOnTheNextTick) {
    window_->config.downloadsGapTimeSecond = 0;
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 100));
    acknowledgePackets(chip, 0, handshake(chip, 0));
    deliver(chip, 0, statusReply(0x05, 0));
    ASSERT_EQ(chip.receiveFrame(), kFinishFrame);
    deliver(chip, 0, statusReply(0x06, 0));
    loop_.advanceBy(1);
    EXPECT_TRUE(record(0).session.awaitingHandshake());
    expectSync(chip);
}

// Negative seconds give 0 ms, and anything past 2'147'483 s is held at 2'147'483'000 ms, the
// largest whole-second count that fits an int.
TEST_F(TransferTest, GapSecondsAreKeptWithinWhatMillisecondsCanHold) {
    struct Case {
        int seconds;
        int milliseconds;
    };
    for (const Case c : {Case{1, 1000}, Case{-3, 0}, Case{2'147'483, 2'147'483'000}, Case{2'147'484, 2'147'483'000},
                         Case{2'147'483'647, 2'147'483'000}}) {
        window_->config.downloadsGapTimeSecond = c.seconds;
        EXPECT_EQ(window_->batch.downloadGapMs(), c.milliseconds) << c.seconds;
    }
}

// A cInfo of 0 makes the chip Q7: 2048 bytes plus a 2-byte CRC give 2050 bytes, again three
// packets (1024, 1024, 2).
TEST_F(TransferTest, Q7BinaryCarriesItsCrcAndWaitsForTheFinalReport) {
    const std::string image = makeImage("app.bin", 2048);
    ScriptedChip chip(3);
    startBatch({&chip}, image);
    Identity q7;
    q7.cInfo = 0;
    const std::vector<Bytes> packets = acknowledgePackets(chip, 0, handshake(chip, 0, q7));
    ASSERT_EQ(packets.size(), 3u);
    Bytes expected = patternBytes(2048);
    const std::uint16_t crc = crc16(expected.data(), expected.size());
    // The CRC goes after the image, high byte first.
    expected.push_back(static_cast<std::uint8_t>(crc >> 8));
    expected.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    EXPECT_EQ(payloadOf(packets), expected);

    deliver(chip, 0, statusReply(0x05, 0));
    EXPECT_TRUE(chip.receiveAvailable().empty()) << "no step 6 for a Q7 chip";
    EXPECT_EQ(record(0).session.state(), kStateFinalReport);
    EXPECT_TRUE(record(0).session.awaitingFinalReport());
    deliver(chip, 0, statusReply(0x10, 0));
    EXPECT_EQ(window_->batch.successCount(), 1);
    EXPECT_FALSE(record(0).session.awaitingFinalReport());
}

// A signed image sends only the 1500 bytes inside the signed file, with no CRC appended, and a Q7
// chip counts as a success at its verify report without step 6 or a final report.
TEST_F(TransferTest, Q7SignedImageSucceedsAtItsVerifyReport) {
    const std::string image = programDir() + "app.SIG";
    writeFile(image, signedFile(patternBytes(1500)));
    ScriptedChip chip(3);
    startBatch({&chip}, image);
    Identity q7;
    q7.cInfo = 0;
    const std::vector<Bytes> packets = acknowledgePackets(chip, 0, handshake(chip, 0, q7));
    EXPECT_EQ(payloadOf(packets), patternBytes(1500));
    deliver(chip, 0, statusReply(0x05, 0));
    EXPECT_EQ(window_->batch.successCount(), 1);
    EXPECT_TRUE(chip.receiveAvailable().empty());
}

TEST_F(TransferTest, ExtraFilesOfTheConfigurationAreWrittenOrErasedInStepSix) {
    const std::string written = programDir() + "param.bin";
    writeFile(written, patternBytes(1500, 9));
    const std::string erased = programDir() + "erase.bin";
    writeFile(erased, Bytes{});
    // Each entry is a path followed by four fields; the second file's second field of 1 asks for
    // an erase, and its last field of 2000 appears in the header as 0x2000.
    writeFile(programDir() + "QVZurazUvirer.ini", "[MainConfig Setting]\nExtraDownloadFile1Info=" + written +
                                                      "|0|0|1010000|0\nExtraDownloadFile2Info=" + erased +
                                                      "|1|0|1020000|2000\n");
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 100));
    acknowledgePackets(chip, 0, handshake(chip, 0));
    deliver(chip, 0, statusReply(0x05, 0));

    const Bytes header1 = chip.receiveFrame();
    ASSERT_EQ(header1.size(), 49u);
    // Bytes 11 and 12 hold 0x05DC = 1500, the size of the written file, even though its configured
    // last field is 0.
    EXPECT_EQ(Bytes(header1.begin(), header1.begin() + 15),
              (Bytes{0x55, 0x06, 0x2D, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0xDC, 0x05, 0x00, 0x00}));
    // The written area's 1500 bytes go in two pieces, so the bar is reset to a maximum of 2 for
    // the area.
    EXPECT_EQ(view_.rows[0].progressMaximum, 2);
    deliver(chip, 0, statusReply(0x06, 0));
    const Bytes data1 = chip.receiveFrame();
    // 1031 = 5-byte head + 1024 data + 2; its length field is 1031 - 4 = 1027.
    ASSERT_EQ(data1.size(), 1031u);
    EXPECT_EQ(data1[2] | (data1[3] << 8), 1027);
    EXPECT_EQ(data1[4], 0x02);
    deliver(chip, 0, statusReply(0x06, 0));
    const Bytes data2 = chip.receiveFrame();
    // The rest, 1500 - 1024 = 476 bytes, makes a 483-byte frame with length 479.
    ASSERT_EQ(data2.size(), 483u);
    EXPECT_EQ(data2[2] | (data2[3] << 8), 479);
    Bytes sent(data1.begin() + 5, data1.end() - 2);
    sent.insert(sent.end(), data2.begin() + 5, data2.end() - 2);
    EXPECT_EQ(sent, patternBytes(1500, 9));
    EXPECT_EQ(view_.rows[0].progressPosition, 1);
    deliver(chip, 0, statusReply(0x06, 0));
    EXPECT_EQ(view_.rows[0].progressPosition, 2);

    const Bytes header2 = chip.receiveFrame();
    ASSERT_EQ(header2.size(), 49u);
    EXPECT_EQ(header2[5], 1) << "erase only";
    EXPECT_EQ(header2[11] | (header2[12] << 8), 0x2000);
    deliver(chip, 0, statusReply(0x06, 0));
    // An erase header is followed directly by the finish frame.
    EXPECT_EQ(chip.receiveFrame(), kFinishFrame) << "an erased area gets no data frame";
    EXPECT_EQ(view_.rows[0].progressMaximum, 2) << "an erased area leaves the bar alone";
    deliver(chip, 0, statusReply(0x06, 0));
    EXPECT_EQ(window_->batch.successCount(), 1);
    const std::string log = logText();
    EXPECT_NE(log.find("[3]step6 正在下载额外文件1..."), std::string::npos);
    EXPECT_NE(log.find("currentPacketLen:476"), std::string::npos);
    // The view heard it as it happened: one download of this chip in one
    // packet, then progress for that packet and the area's two pieces.
    EXPECT_EQ(view_.rows[0].downloadsStarted, 1);
    EXPECT_EQ(view_.rows[0].startedCsn, "001122334455");
    EXPECT_EQ(view_.rows[0].startedPackets, 1);
    // One main-image packet (100 bytes) plus the area's two pieces make three progress steps.
    EXPECT_EQ(view_.rows[0].progressSteps, 3);
}

TEST_F(TransferTest, ExtraFileShorterThanItsLengthFailsTheChannel) {
    const std::string written = programDir() + "param.bin";
    writeFile(written, patternBytes(1500, 9));
    writeFile(programDir() + "QVZurazUvirer.ini",
              "[MainConfig Setting]\nExtraDownloadFile1Info=" + written + "|0|0|1010000|0\n");
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 100));
    acknowledgePackets(chip, 0, handshake(chip, 0));
    // Shrinking the file after the handshake makes the second read find 176 of the 476 bytes it
    // needs.
    writeFile(written, patternBytes(1200, 9));  // cut short after the Start
    deliver(chip, 0, statusReply(0x05, 0));
    ASSERT_EQ(chip.receiveFrame().size(), 49u);
    deliver(chip, 0, statusReply(0x06, 0));
    // The first 1024 bytes still fit, so only the second data frame fails the channel.
    ASSERT_EQ(chip.receiveFrame().size(), 1031u);
    deliver(chip, 0, statusReply(0x06, 0));
    EXPECT_EQ(view_.rows[0].progressColor, kFailColor);
    EXPECT_EQ(rowFailure(0), "Failed: step6 读取" + written + "文件数据不足");
    EXPECT_EQ(record(0).session.state(), kStateIdle);
    EXPECT_EQ(window_->batch.successCount(), 0);
}

// A retransmission request brings the very same frame again.
struct RetransmitCase {
    // Names the test instance, so a failure shows which step and status it came from.
    const char* name;
    std::uint8_t command;
    // The status byte of the reply; 4 and, at step 4, 7 both ask for the frame again.
    std::uint8_t status;
};

class RetransmitTest : public EngineTest, public ::testing::WithParamInterface<RetransmitCase> {};

// runUntilDue returns the frame sent for the given command; a retransmission must resend it
// unchanged, leave the packet number where it was and keep the row downloading.
TEST_P(RetransmitTest, SameFrameIsSentAgain) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    const Bytes sent = runUntilDue(chip, 0, GetParam().command);
    ASSERT_FALSE(sent.empty());
    const int packetNumber = record(0).session.packetNumber();
    deliver(chip, 0, statusReply(GetParam().command, GetParam().status));
    EXPECT_EQ(chip.receiveFrame(), sent);
    EXPECT_EQ(record(0).session.packetNumber(), packetNumber);
    // The channel stays counted once: a retransmission is no new download.
    EXPECT_EQ(window_->batch.totalCount(), 1);
    EXPECT_EQ(view_.rows[0].status, "Downloading");
}

INSTANTIATE_TEST_SUITE_P(Steps, RetransmitTest,
                         ::testing::Values(RetransmitCase{"step2", 0x02, 4}, RetransmitCase{"step3", 0x03, 4},
                                           RetransmitCase{"step4", 0x04, 4}, RetransmitCase{"step4_other", 0x04, 7},
                                           RetransmitCase{"step6", 0x06, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, RetransmissionIsLoggedWithTheChannelAndStep) {
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 100));
    expectSync(chip);
    deliver(chip, 0, identityFrame({}));
    loop_.advanceBy(100);
    // The 293-byte frame is the step 2 frame, sent 100 ms after the identity arrives.
    ASSERT_EQ(chip.receiveFrame().size(), 293u);
    deliver(chip, 0, statusReply(0x02, 4));
    // The log names the port number (3) and the step of the retransmitted frame.
    EXPECT_NE(logText().find("串口[3] step2:重传"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
