// Scripted faults: wrong statuses, broken replies, silence, and a port that
// goes away.
#include "sim_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qv::simtest {
namespace {

using sim::DownloadOutcome;

class SimFault : public SimFixture {
protected:
    // A default UART chip carrying one fault parsed from its text form.
    sim::ChipConfig chipWith(const std::string& fault) {
        sim::ChipConfig config = uartChip();
        config.faults.push_back(sim::parseFault(fault));
        return config;
    }
};

// 3000 bytes are sent as packets of 1024, 1024 and 952; the image is built once during static
// initialization and shared by the tests.
const Bytes kImage = randomBytes(3000, 21);

TEST_F(SimFault, RetransmissionAskedOnceForAPacketIsTakenWithoutDuplicates) {
    // The second step-4 frame is answered with status 4; resending from packet 2 must leave the
    // stored image equal to kImage, with no packet stored twice.
    start(chipWith("at=step4#2,status=4"));
    auto host = open();
    Conversation talk(*host);
    talk.identify();
    talk.keyBlock();
    talk.parameters(parameterBlock(3000, digestOf(kImage)));
    talk.packets(Bytes(kImage.begin(), kImage.begin() + 1024));
    host->send(dataFrame(kImage.data() + 1024, 1024));
    talk.expectStatus(0x04, 4);
    talk.packets(Bytes(kImage.begin() + 1024, kImage.end()));  // packet 2 again, then 3
    talk.expectStatus(0x05, 0);
    talk.finish();
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 2s));
    EXPECT_EQ(sim->downloads(0).at(0).image, kImage);
}

TEST_F(SimFault, StatusAlwaysStrikesEveryDownloadAndOnceOnlyTheFirst) {
    sim::ChipConfig config = uartChip();
    // The "always" fault hits every download, while the other hits only the first one; that gives
    // three downloads, all Refused.
    config.faults.push_back(sim::parseFault("at=step5,status=3,always"));
    config.faults.push_back(sim::parseFault("at=step2,status=2"));
    start(config);
    auto host = open();
    Conversation talk(*host);
    talk.identify();
    // The frame is sent by hand because keyBlock() expects status 0.
    host->send(keyBlockFrame(sim::kStageDebug, Bytes(285, 0)));
    talk.expectStatus(0x02, 2);  // the once fault
    for (int download = 0; download < 2; ++download) {
        talk.unsignedImage(kImage, digestOf(kImage));
        talk.expectStatus(0x05, 3);
    }
    ASSERT_TRUE(sim->waitForDownloads(0, 3, 2s));
    for (const sim::DownloadRecord& record : sim->downloads(0)) {
        EXPECT_EQ(record.outcome, DownloadOutcome::Refused);
    }
}

TEST_F(SimFault, CorruptedReplyCrcAndGarbageLeaveTheChipGoingOn) {
    sim::ChipConfig config = uartChip();
    // The step-2 reply arrives with a corrupted CRC, and three garbage bytes precede the step-3
    // reply; the host parses through both, reporting crcOk false and the skipped bytes.
    config.faults.push_back(sim::parseFault("at=step2,crc"));
    config.faults.push_back(sim::parseFault("at=step3,garbage=12:34:AA"));
    start(config);
    auto host = open();
    Conversation talk(*host);
    talk.identify();
    host->send(keyBlockFrame(sim::kStageDebug, Bytes(285, 0)));
    std::optional<ChipFrame> reply = host->readFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, 0x02);
    EXPECT_FALSE(reply->crcOk);
    host->send(parameterFrame(parameterBlock(3000, digestOf(kImage))));
    reply = host->readFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->skipped, (Bytes{0x12, 0x34, 0xAA}));
    EXPECT_TRUE(reply->crcOk);
    EXPECT_EQ(reply->status(), 0);
    talk.packets(kImage);
    talk.expectStatus(0x05, 0);
}

TEST_F(SimFault, DelayedReplyComesLate) {
    start(chipWith("at=step2,delay=150"));
    auto host = open();
    Conversation talk(*host);
    talk.identify();
    const auto sent = std::chrono::steady_clock::now();
    talk.keyBlock();
    // The step-2 reply is held back by at least the configured 150 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
}

TEST_F(SimFault, SilentChipAnswersAgainOnlyAfterTheNextSyncPattern) {
    // The second step-4 frame goes unanswered, and so does a resend of it; only a new sync pattern
    // restarts the chip, and the interrupted download is recorded as Abandoned.
    start(chipWith("at=step4#2,silence"));
    auto host = open();
    Conversation talk(*host);
    talk.identify();
    talk.keyBlock();
    talk.parameters(parameterBlock(3000, digestOf(kImage)));
    talk.packets(Bytes(kImage.begin(), kImage.begin() + 1024));
    host->send(dataFrame(kImage.data() + 1024, 1024));
    EXPECT_TRUE(host->silentFor(200));
    host->send(dataFrame(kImage.data() + 1024, 1024));
    EXPECT_TRUE(host->silentFor(100));
    talk.unsignedImage(kImage, digestOf(kImage));  // starts with the sync pattern
    talk.expectStatus(0x05, 0);
    EXPECT_EQ(sim->downloads(0).at(0).outcome, DownloadOutcome::Abandoned);
}

TEST_F(SimFault, ChipThatIsAlwaysSilentNeverIdentifies) {
    // No sync pattern is ever answered, so no download is recorded.
    start(chipWith("at=step1,silence,always"));
    auto host = open();
    for (int i = 0; i < 3; ++i) host->send(syncPattern());
    EXPECT_TRUE(host->silentFor(200));
    EXPECT_TRUE(sim->downloads(0).empty());
}

TEST_F(SimFault, DisconnectHangsUpAndReconnectsBehindTheSameName) {
    // The chip hangs up on the first step-4 frame and is published again after 100 ms.
    start(chipWith("at=step4#1,disconnect,reconnect=100"));
    auto host = open();
    Conversation talk(*host);
    talk.identify();
    talk.keyBlock();
    talk.parameters(parameterBlock(3000, digestOf(kImage)));
    host->send(dataFrame(kImage.data(), 1024));
    EXPECT_TRUE(host->hungUp(1000));
    host->close();
    const std::string link = dir.file("ports/COM3");
    struct stat gone {};
    // lstat does not follow the link, so it shows the link itself is kept while the chip is away.
    EXPECT_EQ(::lstat(link.c_str(), &gone), 0);  // the name stays while the chip is away
    ASSERT_TRUE(sim->waitForPublication(0, 1, 2s));
    EXPECT_EQ(sim->portName(0), "COM3");
    struct stat st {};
    // stat follows the republished link to a character device.
    ASSERT_EQ(::stat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    Host again(link);
    Conversation talk2(again);
    talk2.unsignedImage(kImage, digestOf(kImage));
    talk2.expectStatus(0x05, 0);
    EXPECT_EQ(sim->downloads(0).at(0).outcome, DownloadOutcome::Abandoned);
}

TEST_F(SimFault, UsbResetRemovesThePortAndPublishesItUnderAnotherNumber) {
    // A default config is a chip with its own USB port.
    sim::ChipConfig config;  // a chip USB port
    // A reset at step 3 removes both the port link and its .usb file; after 200 ms offline the
    // chip is published under the next number, COM4, whose .usb content is compared byte for byte.
    config.faults.push_back(sim::parseFault("at=step3,reset,offline=200,com=next"));
    start(config);
    auto host = open();
    Conversation talk(*host);
    talk.identify();
    talk.keyBlock();
    host->send(parameterFrame(parameterBlock(3000, digestOf(kImage))));
    EXPECT_TRUE(host->hungUp(1000));
    const std::string ports = dir.file("ports/");
    struct stat st {};
    EXPECT_NE(::lstat((ports + "COM3").c_str(), &st), 0);
    EXPECT_NE(::lstat((ports + "COM3.usb").c_str(), &st), 0);
    host->close();

    ASSERT_TRUE(sim->waitForPublication(0, 1, 2s));
    EXPECT_EQ(sim->portName(0), "COM4");
    EXPECT_EQ(readFileBytes(ports + "COM4.usb"), (Bytes{'7', 'c', '5', 'a', ':', '6', '0', '0', '1', '\n'}));
    Host again(ports + "COM4");
    // A temporary Conversation proves the chip answers on the new port.
    Conversation(again).identify();
}

}  // namespace
}  // namespace qv::simtest
