/*
 * Runs simulated chips in a temporary program directory and drives them through the download
 * protocol step by step. SimFixture builds a ChipSim that uses the directory as its program
 * directory and out/ as its output, adds the chips in order, starts it and stops it at teardown.
 * Tests open a Host on the port the simulator published for a chip index. Conversation wraps a
 * Host: each helper sends one step's frame and checks the reply's command, CRC and status. It also
 * remembers the stage from the identity for the key block, so calls follow the protocol order of
 * identify, keyBlock, parameters, packets, then area or finish.
 */
#pragma once
// Simulated chips in a temporary program directory, and a host that walks a
// chip through a download frame by frame.
#include "sim/chip_sim.h"
#include "sim_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qv::simtest {

using namespace std::chrono_literals;

class SimFixture : public ::testing::Test {
protected:
    ~SimFixture() override {
        // The simulator is stopped before any member is destroyed; sim, declared after dir, is
        // also destroyed before the directory goes.
        if (sim) sim->stop();
    }

    sim::ChipSim& start(const std::vector<sim::ChipConfig>& chips, bool keepData = true) {
        sim::SimOptions options;
        options.programDir = dir.path();
        options.outputDir = dir.file("out");
        options.keepData = keepData;
        sim = std::make_unique<sim::ChipSim>(options);
        // Chips are indexed in the order they are added, and that index is used by portPath, open
        // and the record lookups.
        for (const sim::ChipConfig& chip : chips) sim->addChip(chip);
        sim->start();
        return *sim;
    }
    sim::ChipSim& start(const sim::ChipConfig& chip) { return start(std::vector{chip}); }

    // The port name is available only after start has published the chip.
    std::string portPath(int chip = 0) const { return dir.file("ports/" + sim->portName(chip)); }
    std::unique_ptr<Host> open(int chip = 0) { return std::make_unique<Host>(portPath(chip)); }

    TempDir dir;
    std::unique_ptr<sim::ChipSim> sim;
};

// A chip of the given series on a UART adapter, which stays on its port after
// a download.
inline sim::ChipConfig uartChip(std::int16_t cInfo = sim::kCInfoQ8, std::uint16_t stage = sim::kStageDebug) {
    sim::ChipConfig config;
    config.usb = sim::UsbIdentity::UartAdapter;
    config.identity.cInfo = cInfo;
    config.identity.stage = stage;
    return config;
}

// Replies of one conversation, checked as they come.
class Conversation {
public:
    explicit Conversation(Host& host) : host_(host) {}

    ChipFrame expect(std::uint8_t command) {
        std::optional<ChipFrame> frame = host_.readFrame();
        if (!frame) {
            ADD_FAILURE() << "no frame from the chip, step " << int(command) << " expected";
            // A missing frame is recorded as a failure, and an empty frame is returned so the test
            // can go on without crashing.
            return ChipFrame{};
        }
        EXPECT_EQ(frame->command, command);
        EXPECT_TRUE(frame->crcOk);
        return *frame;
    }
    void expectStatus(std::uint8_t command, std::uint8_t status) {
        const ChipFrame frame = expect(command);
        EXPECT_EQ(frame.status(), status) << "reply to step " << int(command);
    }

    ChipFrame identify() {
        host_.send(syncPattern());
        const ChipFrame identity = expect(0x01);
        EXPECT_EQ(identity.payload.size(), 34u);
        // The stage is read little-endian from the first two payload bytes and is only read when
        // both exist.
        if (identity.payload.size() >= 2) stage_ = identity.payload[0] | (identity.payload[1] << 8);
        return identity;
    }
    void keyBlock(const Bytes& block = Bytes(285, 0)) {
        host_.send(keyBlockFrame(stage_, block));
        expectStatus(0x02, 0);
    }
    void parameters(const Bytes& block) {
        host_.send(parameterFrame(block));
        expectStatus(0x03, 0);
    }
    void packets(const Bytes& image) {
        for (std::size_t offset = 0; offset < image.size(); offset += 1024) {
            // An image is cut into 1024-byte slices, so 3000 bytes give 1024, 1024 and 952; an
            // empty image sends nothing.
            const std::size_t size = std::min<std::size_t>(1024, image.size() - offset);
            host_.send(dataFrame(image.data() + offset, size));
            expectStatus(0x04, 0);
        }
    }
    // Identity, an unsigned image's blocks and its packets, up to the verify report.
    void unsignedImage(const Bytes& image, const Sha256Digest& digest) {
        identify();
        keyBlock();
        parameters(parameterBlock(static_cast<std::uint32_t>(image.size()), digest));
        packets(image);
    }
    void area(std::uint32_t address, const Bytes& data) {
        host_.send(extraHeaderFrame(false, false, address, static_cast<std::uint32_t>(data.size()), digestOf(data)));
        expectStatus(0x06, 0);
        // Empty data sends only the header, so an empty area's single data frame must be sent by
        // hand.
        for (std::size_t offset = 0; offset < data.size(); offset += 1024) {
            const std::size_t size = std::min<std::size_t>(1024, data.size() - offset);
            host_.send(extraDataFrame(data.data() + offset, size));
            expectStatus(0x06, 0);
        }
    }
    void finish() {
        host_.send(extraFinishFrame());
        expectStatus(0x06, 0);
    }

private:
    Host& host_;
    // The stage stays at debug until identify reads a real one.
    std::uint16_t stage_ = sim::kStageDebug;
};

}  // namespace qv::simtest
