// The benchmark's yardsticks: the ideal time must be a true lower bound that
// the reference host comes close to, and the reference host must really
// download (the chips check every byte).
#include "bench/ideal_time.h"
#include "bench/reference_host.h"
#include "sim/chip_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace qv::bench {
namespace {

// Tests the benchmark's two yardsticks. idealDownloadTime computes the byte counts and waits of
// one download, and ReferenceHost runs real downloads over raw ports to simulated chips. The
// fixture makes a fresh temporary directory; start() launches a simulator in it and addChannels()
// opens one host channel per chip, so start must come first. Each channel's measured time is held
// between the ideal and a loose upper bound, and the simulator's records confirm that each chip
// got the exact image.
TEST(IdealTimeTest, CountsEveryFrameOfTheConversationAndTheWaits) {
    // 2,049 bytes: packets of 1,024, 1,024 and 1 byte.
    const IdealTime t = idealDownloadTime(2049, 921600, 0x0014);
    // Each data frame is its payload plus 6 bytes: 1,030 for a full packet and 7 for the final
    // 1-byte packet.
    EXPECT_EQ(t.hostBytes, 10u + 293 + 278 + (1030 + 1030 + 7) + 7);
    EXPECT_EQ(t.chipBytes, 40u + 7 + 7 + 3 * 7 + 7 + 7);
    // Ten bits on the wire per byte, start and stop bits included, at 921,600 baud.
    EXPECT_DOUBLE_EQ(t.wireSeconds, (t.hostBytes + t.chipBytes) * 10.0 / 921600);
    // Sync period, step 2 after 100 ms (fresh record), step 3 at once (20 ms).
    EXPECT_DOUBLE_EQ(t.waitSeconds, 0.110);

    struct Case {
        std::uint16_t timing;
        int rxTimeoutMs;
        int delayMs;
    };
    for (const Case& c : {Case{0x0014, 20, 0}, Case{0x0214, 40, 0}, Case{0x0096, 150, 50}, Case{0x0064, 100, 0},
                          Case{0x00FF, 255, 100}, Case{0x0000, 0, 0}}) {
        EXPECT_EQ(chipRxTimeoutMs(c.timing), c.rxTimeoutMs) << std::hex << c.timing;
        // The send delay is derived from the receive timeout, not from the timing word directly.
        EXPECT_EQ(sendDelayMs(chipRxTimeoutMs(c.timing)), c.delayMs) << std::hex << c.timing;
    }
    // 0.160 is the 0.110 above plus the 50 ms send delay of timing 0x0096.
    EXPECT_DOUBLE_EQ(idealDownloadTime(2049, 921600, 0x0096).waitSeconds, 0.160);
}

class ReferenceHostTest : public ::testing::Test {
protected:
    ReferenceHostTest() {
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/qvreftestXXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~ReferenceHostTest() override {
        // The simulator, which works in dir_, is stopped before its directory is removed.
        sim_.reset();
        std::filesystem::remove_all(dir_);
    }

    sim::ChipSim& start(int chips, long baud, const std::vector<sim::Fault>& faults = {}) {
        sim::SimOptions options;
        options.programDir = dir_;
        // Replaces any earlier simulator, which is how one test runs two separate setups.
        sim_ = std::make_unique<sim::ChipSim>(options);
        for (int i = 0; i < chips; ++i) {
            sim::ChipConfig chip;
            chip.usb = sim::UsbIdentity::UartAdapter;
            chip.baud = baud;
            chip.faults = faults;
            sim_->addChip(chip);
        }
        sim_->start();
        return *sim_;
    }

    void addChannels(ReferenceHost& host, long baud) {
        for (int i = 0; i < sim_->chipCount(); ++i) {
            host.addChannel(sim_->portName(i), openRawPort(sim_->devicePath(i), baud));
        }
    }

    static std::vector<std::uint8_t> image(std::size_t size) {
        std::mt19937 random(7);
        std::vector<std::uint8_t> bytes(size);
        // A fixed seed of 7 makes the image the same on every run; each byte keeps the low 8 bits
        // of a draw.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        return bytes;
    }

    std::string dir_;
    std::unique_ptr<sim::ChipSim> sim_;
};

TEST_F(ReferenceHostTest, DownloadsEveryChipNoFasterThanTheIdealAndNotFarFromIt) {
    constexpr long kBaud = 921600;
    const ReferenceImage img(image(40 * 1024 + 100));
    sim::ChipSim& sim = start(3, kBaud);
    ReferenceHost host(img);
    addChannels(host, kBaud);
    ASSERT_TRUE(host.run(std::chrono::seconds(30)));

    const double ideal = idealDownloadTime(img.bytes.size(), kBaud, 0x0014).seconds();
    for (const auto& channel : host.channels()) {
        EXPECT_TRUE(channel.failure.empty()) << channel.name << ": " << channel.failure;
        // 40 KiB plus 100 bytes makes 40 full packets and one short one.
        EXPECT_EQ(channel.packetsAcknowledged, 41u);
        // A paced line cannot be beaten; the host adds only wake-up latency,
        // but a loaded machine may add much of that.
        EXPECT_GE(channel.seconds(), ideal * 0.999) << channel.name;
        EXPECT_LT(channel.seconds(), ideal * 2 + 0.5) << channel.name;
    }
    for (int i = 0; i < sim.chipCount(); ++i) {
        // Each chip's record is awaited for up to 2 seconds before it is read.
        ASSERT_TRUE(sim.waitForDownloads(i, 1, std::chrono::seconds(2)));
        const sim::DownloadRecord record = sim.downloads(i).front();
        EXPECT_EQ(record.outcome, sim::DownloadOutcome::Completed) << record.detail;
        EXPECT_EQ(record.image, img.bytes);
        EXPECT_EQ(record.verifyStatus, 0);
        EXPECT_TRUE(record.notes.empty());
    }
}

TEST_F(ReferenceHostTest, ResendsOnRetransmissionAndStopsOnRefusal) {
    const ReferenceImage img(image(5000));
    {
        sim::Fault resend;
        resend.at = {sim::FaultStep::Data, 2};
        resend.status = 4;
        start(1, 0, {resend});
        ReferenceHost host(img);
        addChannels(host, 921600);
        EXPECT_TRUE(host.run(std::chrono::seconds(10)));
        ASSERT_TRUE(sim_->waitForDownloads(0, 1, std::chrono::seconds(2)));
        EXPECT_EQ(sim_->downloads(0).front().outcome, sim::DownloadOutcome::Completed);
        EXPECT_EQ(sim_->downloads(0).front().image, img.bytes);
    }
    {
        sim::Fault refuse;
        refuse.at = {sim::FaultStep::Data, 3};
        refuse.status = 2;
        start(1, 0, {refuse});
        ReferenceHost host(img);
        addChannels(host, 921600);
        EXPECT_FALSE(host.run(std::chrono::seconds(10)));
        // A refusal ends that channel's run, and its failure names the packet and the status.
        EXPECT_EQ(host.channels().front().failure, "packet 3 refused, status 2");
    }
}

}  // namespace
}  // namespace qv::bench
