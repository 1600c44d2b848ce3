// Bytes no faster than the baud rate carries them, and the turnaround.
#include "sim_fixture.h"

namespace qv::simtest {
namespace {

using Seconds = std::chrono::duration<double>;

class SimPacing : public SimFixture {};

TEST_F(SimPacing, TenKilobytesAt115200TakeWhatTheLineNeeds) {
    sim::ChipConfig config = uartChip();
    config.baud = 115200;
    start(config);
    auto host = open();
    Conversation talk(*host);
    const Bytes image = randomBytes(10 * 1024, 41);
    talk.identify();
    talk.keyBlock();
    talk.parameters(parameterBlock(static_cast<std::uint32_t>(image.size()), digestOf(image)));

    const auto begin = std::chrono::steady_clock::now();
    talk.packets(image);
    talk.expectStatus(0x05, 0);
    const double took = Seconds(std::chrono::steady_clock::now() - begin).count();
    // In: 10 packets of 1030 bytes; out: 10 replies and the verify report of 7.
    const double line = (10 * 1030 + 11 * 7) * 10.0 / 115200;
    // Never faster than the line; slower only by what a loaded machine adds.
    EXPECT_GT(took, line * 0.97);
    EXPECT_LT(took, line * 1.6);
}

TEST_F(SimPacing, ReplyStartsAfterTheTurnaround) {
    sim::ChipConfig config = uartChip();
    config.turnaroundUs = 80'000;
    start(config);
    auto host = open();
    const auto begin = std::chrono::steady_clock::now();
    Conversation(*host).identify();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::microseconds(80'000));
}

}  // namespace
}  // namespace qv::simtest
