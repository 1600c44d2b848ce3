// The chips in the port table: names, USB identities, going and coming back.
#include "sim_fixture.h"

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qv::simtest {
namespace {

// Helpers that inspect the ports directory inside the fixture's temporary directory.
class SimPorts : public SimFixture {
protected:
    std::string ports() const { return dir.file("ports/"); }
    bool exists(const std::string& name) const {
        struct stat st {};
        // Uses lstat rather than stat, so a link whose target is missing, like COM4 here, still
        // counts as existing.
        return ::lstat((ports() + name).c_str(), &st) == 0;
    }
    std::string usbFile(const std::string& name) const {
        // The .usb file next to a port link holds the port's USB identity as text, such as
        // "7c5a:6001\n".
        const Bytes bytes = readFileBytes(ports() + name + ".usb");
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(SimPorts, PublishesEachChipWithItsUsbIdentityAndRemovesThemAtStop) {
    // The ports directory and two links are created before the simulator starts, so publication
    // must work around them.
    ASSERT_EQ(::mkdir(ports().c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/null", (ports() + "COM3").c_str()), 0);         // taken
    ASSERT_EQ(::symlink("/dev/pts/nowhere", (ports() + "COM4").c_str()), 0);  // leads nowhere
    sim::ChipConfig chipPort, adapter, plain;
    adapter.usb = sim::UsbIdentity::UartAdapter;
    plain.usb = sim::UsbIdentity::None;
    start({chipPort, adapter, plain});

    // COM3 is skipped because its link leads to a live device, COM4's dangling link is taken over,
    // and COM5 and COM6 follow in order.
    EXPECT_EQ(sim->portName(0), "COM4");
    EXPECT_EQ(sim->portName(1), "COM5");
    EXPECT_EQ(sim->portName(2), "COM6");
    // The default config gets the chip's own identity, UartAdapter gets 0403:6001, and
    // UsbIdentity::None gets no .usb file.
    EXPECT_EQ(usbFile("COM4"), "7c5a:6001\n");
    EXPECT_EQ(usbFile("COM5"), "0403:6001\n");
    EXPECT_FALSE(exists("COM6.usb"));
    char target[64] = {};
    // readlink writes no terminating NUL; the zeroed buffer and size - 1 keep target a C string.
    ASSERT_GT(::readlink((ports() + "COM4").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim->devicePath(0));

    // stop removes only what the simulator published; the pre-existing COM3 link stays.
    sim->stop();
    EXPECT_TRUE(exists("COM3"));
    for (const char* name : {"COM4", "COM4.usb", "COM5", "COM5.usb", "COM6"}) {
        EXPECT_FALSE(exists(name)) << name;
    }
}

TEST_F(SimPorts, ChipUsbPortResetsOnceTheHostClosesItAfterADownload) {
    sim::ChipConfig config;
    config.resetOfflineMs = 100;
    start(config);
    const Bytes image = randomBytes(700, 31);
    {
        auto host = open();
        Conversation talk(*host);
        talk.unsignedImage(image, digestOf(image));
        talk.expectStatus(0x05, 0);
        talk.finish();
        // Still there while the host holds it (the tool's gap before the next chip).
        EXPECT_TRUE(host->silentFor(150));
        // The 150 ms of silence outlasts resetOfflineMs while the host still holds the port, yet
        // there is still only one publication, so the reset waits for the close.
        EXPECT_EQ(sim->publications(0), 1u);
    }
    // Leaving the block destroys host and closes its descriptor, which starts the reset; this
    // waits until chip 0's port is published again.
    ASSERT_TRUE(sim->waitForPublication(0, 1, 2s));
    EXPECT_EQ(sim->portName(0), "COM3");
    auto host = open();
    const ChipFrame identity = Conversation(*host).identify();
    EXPECT_EQ(identity.payload[7], 0x02);  // the next chip: CSN + 1
}

TEST_F(SimPorts, ClosingAChipUsbPortReplugsItWhileAnAdapterStays) {
    sim::ChipConfig chipPort;
    chipPort.resetOfflineMs = 100;
    // Closing the port is enough: no download is needed for the chip's own USB port to replug,
    // while the adapter chip's port stays at one publication after 200 ms.
    start({chipPort, uartChip()});
    { Host opened(portPath(0)); }
    { Host opened(portPath(1)); }
    ASSERT_TRUE(sim->waitForPublication(0, 1, 2s));
    EXPECT_EQ(sim->portName(0), "COM3");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sim->publications(1), 1u);
    auto host = open(1);
    Conversation(*host).identify();
}

TEST_F(SimPorts, KeyOnlyChipComesBackOnItsUsbPortInProductStage) {
    sim::ChipConfig config;  // Q8, debug stage, chip USB port
    config.resetOfflineMs = 50;
    start(config);
    const Bytes image = randomBytes(3000, 32);
    {
        auto host = open();
        Conversation talk(*host);
        talk.identify();
        talk.keyBlock(randomBytes(285, 33));
        talk.parameters(parameterBlock(3000, digestOf(image)));
        // A random key block is taken and the chip moves to product stage, answering the
        // parameters with command 0x04 and status 3.
        talk.expectStatus(0x04, 3);
    }
    ASSERT_TRUE(sim->waitForPublication(0, 1, 2s));
    EXPECT_EQ(sim->currentStage(0), sim::kStageProduct);
    auto host = open();
    const ChipFrame identity = Conversation(*host).identify();
    EXPECT_EQ(identity.payload[0], 0x77);
    EXPECT_EQ(identity.payload[7], 0x01);  // the same chip
}

TEST_F(SimPorts, ReplugTakesThePortAwayMidDownloadAndBringsItBack) {
    start(uartChip());
    auto host = open();
    Conversation talk(*host);
    talk.identify();
    talk.keyBlock();
    // The expectations below show the port coming back as COM9 while COM3 disappears, and the
    // host's open descriptor sees a hang-up.
    sim->replug(0, 100, 9);
    EXPECT_TRUE(host->hungUp(1000));
    ASSERT_TRUE(sim->waitForPublication(0, 1, 2s));
    EXPECT_EQ(sim->portName(0), "COM9");
    EXPECT_FALSE(exists("COM3"));
    // A download cut short by the replug is recorded as Abandoned.
    EXPECT_EQ(sim->downloads(0).at(0).outcome, sim::DownloadOutcome::Abandoned);
    auto again = open();
    Conversation(*again).identify();
}

TEST_F(SimPorts, ManyChipsDownloadAtTheSameTime) {
    constexpr int kChips = 12;
    start(std::vector<sim::ChipConfig>(kChips, uartChip()), false);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kChips; ++i) {
        hosts.emplace_back([this, i] {
            // Each thread has its own Host and its own image; a size of 4000 + i and a seed of i
            // make every chip's image different.
            const Bytes image = randomBytes(4000 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
            Host host(portPath(i));
            Conversation talk(host);
            talk.unsignedImage(image, digestOf(image));
            talk.expectStatus(0x05, 0);
            talk.finish();
        });
    }
    for (std::thread& t : hosts) t.join();
    for (int i = 0; i < kChips; ++i) {
        // Records are checked only after all threads have joined, and each chip waits for its own.
        ASSERT_TRUE(sim->waitForDownloads(i, 1, 2s));
        const sim::DownloadRecord record = sim->downloads(i).at(0);
        EXPECT_EQ(record.outcome, sim::DownloadOutcome::Completed) << i;
        // The record keeps no image bytes; imageReceived still gives the byte count, and it
        // matches the image.bin written in the chip's output directory.
        EXPECT_TRUE(record.image.empty());  // not kept
        EXPECT_EQ(record.imageReceived, 4000u + static_cast<unsigned>(i));
        EXPECT_EQ(readFileBytes(record.outputDirectory + "/image.bin").size(), record.imageReceived);
    }
}

}  // namespace
}  // namespace qv::simtest
