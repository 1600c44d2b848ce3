// What a chip answers to frames that fail its checks, and that it then waits
// for the next conversation.
#include "sim_fixture.h"

#include <functional>
#include <thread>

namespace qv::simtest {
namespace {

using sim::DownloadOutcome;

// Runs the good part of a conversation, then sends the bad frame.
using Script = std::function<void(Host&, Conversation&)>;

// The fixed seeds make these images the same in every case; 2100 bytes means two full 1024-byte
// packets and a 52-byte tail.
const Bytes kImage = randomBytes(2100, 11);
const Bytes kArea = randomBytes(1100, 12);

// hostFrame puts the CRC low byte first, so flipping bit 0 of the last byte corrupts the CRC's
// high byte.
Bytes withBadCrc(Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

// Brings the chip to the data step; the digest defaults to kImage's, and cases pass another digest
// to make the verify step fail.
void toData(Conversation& talk, const Sha256Digest& digest = digestOf(kImage)) {
    talk.identify();
    talk.keyBlock();
    talk.parameters(parameterBlock(static_cast<std::uint32_t>(kImage.size()), digest));
}

// Runs a complete, accepted image download, so the chip is ready for the extra-area frames
// (command 0x06).
void toExtra(Conversation& talk) {
    toData(talk);
    talk.packets(kImage);
    talk.expectStatus(0x05, 0);
}

// One refusal: the chip's identity (cInfo, stage), the script to run, and the command and status
// byte expected in its reply.
struct RefusalCase {
    const char* name;
    std::int16_t cInfo;
    std::uint16_t stage;
    Script script;
    std::uint8_t command;  // of the chip's reply
    std::uint8_t status;
};

class SimRefusal : public SimFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Every case expects exactly one reply with a valid CRC, a Refused record with at least one note,
// and a chip that still answers identify afterwards.
TEST_P(SimRefusal, ChipAnswersWithTheStatusItsCheckGivesAndEndsTheDownload) {
    const RefusalCase& c = GetParam();
    start(uartChip(c.cInfo, c.stage));
    auto host = open();
    Conversation talk(*host);
    c.script(*host, talk);

    // Uses readFrame's default wait of 2000 ms.
    const std::optional<ChipFrame> reply = host->readFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, c.command);
    EXPECT_TRUE(reply->crcOk);
    EXPECT_EQ(reply->status(), c.status);

    ASSERT_TRUE(sim->waitForDownloads(0, 1, 2s));
    const sim::DownloadRecord record = sim->downloads(0).at(0);
    EXPECT_EQ(record.outcome, DownloadOutcome::Refused);
    EXPECT_FALSE(record.notes.empty());
    // The chip waits for the host to start over.
    talk.identify();
}

const RefusalCase kRefusals[] = {
    {"KeyBlockWithBadCrc", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         talk.identify();
         // A broken CRC is answered with status 1.
         host.send(withBadCrc(keyBlockFrame(sim::kStageDebug, Bytes(285, 0))));
     },
     0x02, 1},
    {"KeyBlockTooShort", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         talk.identify();
         // A block of 284 bytes instead of 285 is answered with status 2.
         host.send(keyBlockFrame(sim::kStageDebug, Bytes(284, 0)));
     },
     0x02, 2},
    {"KeyBlockWithAnotherStage", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         talk.identify();
         // A key block for the test stage sent to a debug-stage chip is answered with status 3.
         host.send(keyBlockFrame(sim::kStageTest, Bytes(285, 0)));
     },
     0x02, 3},
    {"UnsignedImageForAProductStageChip", sim::kCInfoQ8, sim::kStageProduct,
     [](Host& host, Conversation& talk) {
         talk.identify();
         host.send(keyBlockFrame(sim::kStageProduct, Bytes(285, 0)));
     },
     0x02, 3},
    {"ParameterBlockBeforeTheKeyBlock", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         talk.identify();
         // Parameters sent right after identify, with no key block first, are refused by the
         // parameters step (command 0x03) with status 3.
         host.send(parameterFrame(parameterBlock(100, Sha256Digest{})));
     },
     0x03, 3},
    {"ParameterBlockWithBadCrc32", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         talk.identify();
         talk.keyBlock();
         Bytes block = parameterBlock(100, digestOf(kImage));
         // Byte 268 is the lowest byte of the stored CRC-32, so flipping it breaks only the
         // checksum and gives status 1.
         block[268] ^= 0xFF;
         host.send(parameterFrame(block));
     },
     0x03, 1},
    {"ParameterBlockOfWrongLength", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         talk.identify();
         talk.keyBlock();
         Bytes block = parameterBlock(100, digestOf(kImage));
         // Dropping the last byte leaves a 271-byte block, which is refused with status 2.
         block.pop_back();
         host.send(parameterFrame(block));
     },
     0x03, 2},
    {"ImageLengthZero", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         talk.identify();
         talk.keyBlock();
         // An image length of zero is refused at the parameters step with status 2.
         host.send(parameterFrame(parameterBlock(0, digestOf(kImage))));
     },
     0x03, 2},
    {"PacketWithBadCrc", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         toData(talk);
         host.send(withBadCrc(dataFrame(kImage.data(), 1024)));
     },
     0x04, 1},
    {"ShortPacketBeforeTheEnd", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         toData(talk);
         // A 1000-byte packet while more than 1024 bytes remain is refused with status 2.
         host.send(dataFrame(kImage.data(), 1000));
     },
     0x04, 2},
    {"PacketPastTheImageLength", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         toData(talk);
         talk.packets(Bytes(kImage.begin(), kImage.begin() + 2048));
         // A full 1024-byte packet exceeds the remaining length and gets status 2.
         host.send(dataFrame(kImage.data(), 1024));  // 52 bytes are left
     },
     0x04, 2},
    {"ImageWithWrongDigest", sim::kCInfoQ8, sim::kStageDebug,
     [](Host&, Conversation& talk) {
         // The declared digest belongs to other data, so every packet is accepted and the verify
         // report (0x05) carries status 3.
         toData(talk, digestOf(randomBytes(10, 13)));
         talk.packets(kImage);
     },
     0x05, 3},
    {"Q8ImageWithoutDigest", sim::kCInfoQ8, sim::kStageDebug,
     [](Host&, Conversation& talk) {
         toData(talk, Sha256Digest{});
         talk.packets(kImage);
     },
     0x05, 3},
    {"Q7ImageWithWrongCrc16", sim::kCInfoQ7, sim::kStageDebug,
     [](Host&, Conversation& talk) {
         // The Q7 image ends with its CRC-16 high byte first; flipping bit 0 of the last byte
         // breaks it. The length includes those two bytes, and verify reports status 1.
         Bytes image = withBigEndianCrc16(kImage);
         image.back() ^= 0x01;
         talk.identify();
         talk.keyBlock();
         talk.parameters(parameterBlock(static_cast<std::uint32_t>(image.size()), digestOf(kImage)));
         talk.packets(image);
     },
     0x05, 1},
    {"AreaBelowSixteenMegabytes", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         toExtra(talk);
         // 0x00FFF000 lies just below 0x01000000 (16 MiB), so the header is refused with status 6.
         host.send(extraHeaderFrame(false, false, 0x00FFF000, 100, digestOf(kArea)));
     },
     0x06, 6},
    {"EncryptedAreaOffItsBoundary", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         toExtra(talk);
         // Same status 6 as the floor case, with the address above 16 MiB and the encrypted flag
         // set.
         host.send(extraHeaderFrame(false, true, 0x01001000, 100, digestOf(kArea)));
     },
     0x06, 6},
    {"AreaWithWrongDigest", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         toExtra(talk);
         // The header declares 1100 bytes with kImage's digest, and both chunks (1024 + 76) are
         // sent; the header and first chunk get status 0, and the mismatch is reported after the
         // last chunk with status 3.
         host.send(extraHeaderFrame(false, false, 0x01010000, 1100, digestOf(kImage)));
         talk.expectStatus(0x06, 0);
         host.send(extraDataFrame(kArea.data(), 1024));
         talk.expectStatus(0x06, 0);
         host.send(extraDataFrame(kArea.data() + 1024, 76));
     },
     0x06, 3},
    {"FinishBeforeTheAreaIsComplete", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         toExtra(talk);
         host.send(extraHeaderFrame(false, false, 0x01010000, 1100, digestOf(kArea)));
         talk.expectStatus(0x06, 0);
         host.send(extraDataFrame(kArea.data(), 1024));
         talk.expectStatus(0x06, 0);
         // Finish arrives after 1024 of the 1100 declared bytes and is refused with status 2.
         host.send(extraFinishFrame());
     },
     0x06, 2},
    {"EraseOnlyAreaOfNoLength", sim::kCInfoQ8, sim::kStageDebug,
     [](Host& host, Conversation& talk) {
         toExtra(talk);
         // An erase-only area with length 0 is refused in the header with status 2.
         host.send(extraHeaderFrame(true, false, 0x01010000, 0, Sha256Digest{}));
     },
     0x06, 2},
};

// Test names come from each case's name field, so names must be unique and valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Checks, SimRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimRefusal, StepSixIsRefusedByAQ7ChipWhileItVerifies) {
    sim::ChipConfig config = uartChip(sim::kCInfoQ7);
    // Delaying the final report by 600 ms holds the Q7 chip in verification while the finish frame
    // arrives.
    config.finalReportDelayMs = 600;
    start(config);
    auto host = open();
    Conversation talk(*host);
    const Bytes image = withBigEndianCrc16(kImage);
    talk.unsignedImage(image, digestOf(kImage));
    talk.expectStatus(0x05, 0);
    host->send(extraFinishFrame());
    talk.expectStatus(0x06, 3);
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 2s));
    EXPECT_EQ(sim->downloads(0).at(0).outcome, DownloadOutcome::Refused);
    // Fed only the remaining delay plus margin, the 700 ms of silence shows no final report
    // follows a refused step.
    EXPECT_TRUE(host->silentFor(700));  // the download ended: no final report
}

TEST_F(SimRefusal, OversizedLengthFieldIsAnsweredAtOnce) {
    start(uartChip());
    auto host = open();
    Conversation talk(*host);
    toData(talk);
    // The frame claims a length of 0x7FFF (32767) bytes; the chip answers 0x04 with status 2 at
    // once, without waiting for that many bytes.
    host->send(Bytes{0x55, 0x04, 0xFF, 0x7F, 0x00, 0x01});
    talk.expectStatus(0x04, 2);
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 2s));
    EXPECT_EQ(sim->downloads(0).at(0).outcome, DownloadOutcome::Refused);
}

TEST_F(SimRefusal, IncompleteFrameIsDroppedAfterTheFrameGap) {
    sim::ChipConfig config = uartChip();
    config.frameGapMs = 50;
    start(config);
    auto host = open();
    Conversation talk(*host);
    toData(talk);
    const Bytes packet = dataFrame(kImage.data(), 1024);
    // Sends 500 of the packet's 1030 bytes; the chip drops the partial frame after the 50 ms gap,
    // so 300 ms pass with no reply.
    host->send(Bytes(packet.begin(), packet.begin() + 500));
    EXPECT_TRUE(host->silentFor(300));
    host->send(packet);  // the whole frame again, after the gap
    talk.expectStatus(0x04, 0);
    // The dropped partial frame leaves exactly one note on the download record.
    EXPECT_EQ(sim->downloads(0).at(0).notes.size(), 1u);
}

// A loaded machine may hold the chips' thread up longer than the frame gap
// while the host writes the rest of a frame: the bytes were on the line, so
// the frame is whole.
TEST_F(SimRefusal, FrameFinishedWhileTheChipsThreadWasHeldUpIsTaken) {
    sim::ChipConfig config = uartChip();
    config.frameGapMs = 50;
    // At 19200 baud the first 500 bytes are still on the line when the stall starts 100 ms later.
    config.baud = 19200;
    start(config);
    auto host = open();
    Conversation talk(*host);
    toData(talk);
    const Bytes packet = dataFrame(kImage.data(), 1024);
    host->send(Bytes(packet.begin(), packet.begin() + 500));  // 260 ms on the line
    std::this_thread::sleep_for(100ms);
    // The stall lasts 300 ms, longer than the 50 ms gap, and the rest of the frame is sent 10 ms
    // into it; the frame is still taken whole and no note is recorded.
    std::thread holder([this] { sim->stall(300ms); });
    std::this_thread::sleep_for(10ms);
    host->send(Bytes(packet.begin() + 500, packet.end()));
    holder.join();
    talk.expectStatus(0x04, 0);
    EXPECT_TRUE(sim->downloads(0).at(0).notes.empty());
}

}  // namespace
}  // namespace qv::simtest
