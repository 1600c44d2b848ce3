// Whole downloads against a simulated chip, with frames built by hand.
#include "sim_fixture.h"

#include <thread>

namespace qv::simtest {
namespace {

using sim::DownloadOutcome;
using sim::DownloadRecord;

class SimDownload : public SimFixture {};

TEST_F(SimDownload, IdentityCarriesTheChipsFieldsAtTheirOffsets) {
    sim::ChipConfig config = uartChip(sim::kCInfoQ7, sim::kStageProduct);
    config.identity.csn = 0x0123456789AB;
    config.identity.debugTiming = 0x0214;
    config.identity.productTiming = 0x0396;
    // ESN bytes 0xE0 to 0xEF make each of the 16 positions visible in the payload.
    for (int i = 0; i < 16; ++i) config.identity.esn[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xE0 + i);
    config.identity.eInfo = -2;
    config.identity.appVersion = 0x0305;
    start(config);
    auto host = open();

    host->send(syncPattern());
    const std::optional<ChipFrame> identity = host->readFrame();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->command, 0x01);
    EXPECT_TRUE(identity->crcOk);
    // The layout traced here is the stage in two bytes, the CSN 0x0123456789AB in big-endian
    // order, debugTiming 0x0214 little-endian as 14 02, then two zero bytes.
    Bytes expected{0x77, 0x77, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0x14, 0x02, 0x00, 0x00};
    for (int i = 0; i < 16; ++i) expected.push_back(static_cast<std::uint8_t>(0xE0 + i));
    // These are productTiming 0x0396 as 96 03, eInfo -2 as the 16-bit two's complement FE FF, and
    // appVersion 0x0305 as 05 03, giving 34 bytes in all.
    expected.insert(expected.end(), {0x96, 0x03, 0xFE, 0xFF, 0x05, 0x03});
    EXPECT_EQ(identity->payload, expected);
}

TEST_F(SimDownload, SyncPatternsRightAfterTheIdentityAreLeftoversAndIgnored) {
    sim::ChipConfig config = uartChip();
    // Sync patterns that arrive within 2000 ms after the identity are treated as leftovers;
    // silentFor shows that no second identity is sent, and keyBlock shows the chip is still at
    // step two.
    config.resyncGuardMs = 2000;
    start(config);
    auto host = open();
    Conversation talk(*host);
    talk.identify();
    host->send(syncPattern());  // the host's sync timer fired once more
    host->send(syncPattern());
    EXPECT_TRUE(host->silentFor(100));
    talk.keyBlock();  // the conversation goes on
}

TEST_F(SimDownload, HostThatStartsOverBeforeStepTwoGetsTheIdentityAgain) {
    sim::ChipConfig config = uartChip();
    // With an 80 ms pause past the 50 ms guard, the second sync pattern is answered; the chip
    // records one download whose identity was sent twice.
    config.resyncGuardMs = 50;
    start(config);
    auto host = open();
    Conversation talk(*host);
    talk.identify();
    std::this_thread::sleep_for(80ms);
    talk.identify();
    talk.keyBlock();
    ASSERT_EQ(sim->downloads(0).size(), 1u);
    EXPECT_EQ(sim->downloads(0).at(0).identitiesSent, 2);
}

TEST_F(SimDownload, Q8UnsignedImageWithExtraAreasIsStoredByteForByte) {
    start(uartChip());
    auto host = open();
    Conversation talk(*host);
    // 2049 bytes give three packets of 1024, 1024 and 1; the 1500-byte area goes out as data
    // frames of 1024 and 476.
    const Bytes image = randomBytes(2049, 1);
    const Bytes area = randomBytes(1500, 2);

    talk.unsignedImage(image, digestOf(image));
    talk.expectStatus(0x05, 0);
    talk.area(0x01010000, area);
    // This second area header has its first flag set, a length of 0x2000 and a zero digest, and no
    // data frames follow; the record marks it erase-only and extra2.bin is empty.
    host->send(extraHeaderFrame(true, false, 0x01020000, 0x2000, Sha256Digest{}));
    talk.expectStatus(0x06, 0);
    talk.finish();

    ASSERT_TRUE(sim->waitForDownloads(0, 1, 2s));
    const DownloadRecord record = sim->downloads(0).at(0);
    EXPECT_EQ(record.outcome, DownloadOutcome::Completed);
    EXPECT_TRUE(record.notes.empty());
    EXPECT_EQ(record.image, image);
    EXPECT_EQ(record.packets, 3);
    ASSERT_EQ(record.extraAreas.size(), 2u);
    EXPECT_EQ(record.extraAreas[0].data, area);
    EXPECT_TRUE(record.extraAreas[0].digestMatches);
    EXPECT_EQ(record.extraAreas[0].startAddress, 0x01010000u);
    EXPECT_TRUE(record.extraAreas[1].eraseOnly);
    EXPECT_EQ(record.extraAreas[1].length, 0x2000u);

    const std::string out = record.outputDirectory;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(readFileBytes(out + "/image.bin"), image);
    EXPECT_EQ(readFileBytes(out + "/extra1.bin"), area);
    EXPECT_TRUE(readFileBytes(out + "/extra2.bin").empty());
    const Bytes header = extraHeaderFrame(false, false, 0x01010000, 1500, digestOf(area));
    // The stored header is the sent frame without its first five and last two bytes.
    EXPECT_EQ(readFileBytes(out + "/extra1.head"), Bytes(header.begin() + 5, header.end() - 2));
    EXPECT_EQ(readFileBytes(out + "/step3.bin"), parameterBlock(2049, digestOf(image)));
    const Bytes step2 = readFileBytes(out + "/step2.bin");
    // 287 bytes are the 285-byte key block plus two leading bytes, and both leading bytes are
    // checked as 0x11.
    ASSERT_EQ(step2.size(), 287u);
    EXPECT_EQ(step2[0], 0x11);
    EXPECT_EQ(step2[1], 0x11);
}

TEST_F(SimDownload, ImageOfWholeKilobytesAndAnEmptyAreaEndCleanly) {
    start(uartChip());
    auto host = open();
    Conversation talk(*host);
    // Exactly 2048 bytes give two full packets with no short final one.
    const Bytes image = randomBytes(2048, 3);
    talk.unsignedImage(image, digestOf(image));
    talk.expectStatus(0x05, 0);
    // An empty file still gets its data frame with no bytes from the host.
    host->send(extraHeaderFrame(false, false, 0x01030000, 0, digestOf(Bytes{})));
    talk.expectStatus(0x06, 0);
    host->send(extraDataFrame(nullptr, 0));
    talk.expectStatus(0x06, 0);
    talk.finish();
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 2s));
    EXPECT_EQ(sim->downloads(0).at(0).outcome, DownloadOutcome::Completed);
    EXPECT_EQ(sim->downloads(0).at(0).packets, 2);
}

struct Q7Case {
    const char* name;
    // With no digest the parameter block carries a zero digest.
    bool withDigest;  // the binary variant carries one; the HEX variant sends zeros
};

class SimQ7Download : public SimFixture, public ::testing::WithParamInterface<Q7Case> {};

TEST_P(SimQ7Download, UnsignedImageEndsWithItsCrc16AndTheFinalReport) {
    start(uartChip(sim::kCInfoQ7));
    auto host = open();
    Conversation talk(*host);
    const Bytes body = randomBytes(3000, 4);
    // 3000 bytes plus a two-byte big-endian CRC16 give 3002, sent as three packets; the stored
    // image includes the CRC.
    const Bytes image = withBigEndianCrc16(body);
    talk.unsignedImage(image, GetParam().withDigest ? digestOf(body) : Sha256Digest{});
    talk.expectStatus(0x05, 0);
    // An unsigned Q7 image gets a final report (0x10) right after the verify status, and no finish
    // frame is sent.
    talk.expectStatus(0x10, 0);
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 2s));
    const DownloadRecord record = sim->downloads(0).at(0);
    EXPECT_EQ(record.outcome, DownloadOutcome::Completed);
    EXPECT_EQ(record.image, image);
    EXPECT_EQ(record.finalStatus, 0);
}

// The case name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Variants, SimQ7Download,
                         ::testing::Values(Q7Case{"BinaryWithDigest", true}, Q7Case{"HexWithoutDigest", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimDownload, Q7SignedImageEndsAtTheVerifyReport) {
    start(uartChip(sim::kCInfoQ7, sim::kStageProduct));
    auto host = open();
    Conversation talk(*host);
    const Bytes image = randomBytes(1500, 5);
    talk.identify();
    // A non-zero key block on a product-stage Q7 chip makes the image signed; 1500 bytes give two
    // packets.
    talk.keyBlock(randomBytes(285, 6));
    talk.parameters(parameterBlock(1500, digestOf(image)));
    talk.packets(image);
    talk.expectStatus(0x05, 0);
    EXPECT_TRUE(host->silentFor(150));  // no final report for a signed image
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 2s));
    const DownloadRecord record = sim->downloads(0).at(0);
    EXPECT_EQ(record.outcome, DownloadOutcome::Completed);
    EXPECT_TRUE(record.signedImage);
    EXPECT_EQ(record.image, image);
}

struct NextChipCase {
    const char* name;
    std::uint64_t csnStep;
    const char* secondCsn;
};

class SimNextChip : public SimFixture, public ::testing::WithParamInterface<NextChipCase> {};

TEST_P(SimNextChip, AfterADownloadTheChipAnswersTheSyncPatternWithTheNextCsn) {
    sim::ChipConfig config = uartChip();
    // csnStep is added to the last CSN byte after a download: 0x10 + 1 gives ...cc11, and a step
    // of 0 leaves ...cc10.
    config.identity.csn = 0x0000AABBCC10;
    config.csnStep = GetParam().csnStep;
    start(config);
    auto host = open();
    Conversation talk(*host);
    const Bytes image = randomBytes(100, 7);
    talk.identify();
    talk.keyBlock();
    talk.parameters(parameterBlock(100, digestOf(image)));
    talk.packets(image);
    talk.expectStatus(0x05, 0);
    talk.finish();

    // The second identity opens a second download record, which is why two records exist before
    // any further steps.
    const ChipFrame second = talk.identify();
    const Bytes expectedCsn{0x00, 0x00, 0xAA, 0xBB, 0xCC, static_cast<std::uint8_t>(0x10 + GetParam().csnStep)};
    // Payload bytes 2 to 7 are the CSN in big-endian order, and the record stores it as 12
    // lowercase hex digits.
    EXPECT_EQ(Bytes(second.payload.begin() + 2, second.payload.begin() + 8), expectedCsn);
    ASSERT_EQ(sim->downloads(0).size(), 2u);
    EXPECT_EQ(sim->downloads(0).at(0).csn, "0000aabbcc10");
    EXPECT_EQ(sim->downloads(0).at(1).csn, GetParam().secondCsn);
}

INSTANTIATE_TEST_SUITE_P(Steps, SimNextChip,
                         ::testing::Values(NextChipCase{"NewChip", 1, "0000aabbcc11"},
                                           NextChipCase{"SameChipStays", 0, "0000aabbcc10"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimDownload, KeyOnlyDownloadLeavesTheChipInProductStage) {
    // On a debug-stage Q8 chip, the parameter step is answered with step 4 and status 3, so the
    // download ends as KeyWritten with no packets sent.
    sim::ChipConfig config = uartChip(sim::kCInfoQ8, sim::kStageDebug);
    start(config);
    auto host = open();
    Conversation talk(*host);
    const Bytes image = randomBytes(5000, 8);
    const Bytes record1 = randomBytes(285, 9);
    const ChipFrame first = talk.identify();
    talk.keyBlock(record1);
    talk.parameters(parameterBlock(5000, digestOf(image)));
    talk.expectStatus(0x04, 3);  // public key written, on the chip's own
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 2s));
    EXPECT_EQ(sim->downloads(0).at(0).outcome, DownloadOutcome::KeyWritten);

    // The second download: same chip, now in product stage, takes the image.
    const ChipFrame second = talk.identify();
    // The same chip now reports the bytes 0x77, 0x77 where the stage sits, and the same CSN, and
    // then it takes the image.
    EXPECT_EQ(second.payload[0], 0x77);
    EXPECT_EQ(second.payload[1], 0x77);
    EXPECT_EQ(Bytes(second.payload.begin() + 2, second.payload.begin() + 8),
              Bytes(first.payload.begin() + 2, first.payload.begin() + 8));
    talk.keyBlock(record1);
    talk.parameters(parameterBlock(5000, digestOf(image)));
    talk.packets(image);
    talk.expectStatus(0x05, 0);
    talk.finish();
    ASSERT_TRUE(sim->waitForDownloads(0, 2, 2s));
    EXPECT_EQ(sim->downloads(0).at(1).outcome, DownloadOutcome::Completed);
    EXPECT_EQ(sim->downloads(0).at(1).image, image);
}

}  // namespace
}  // namespace qv::simtest
