// One I/O thread serves every port: ports open and close while others
// stream, each port's chunks keep their order, a failed port reports once,
// and a burst of chunks wakes the window.
#include "serial/serial_port.h"

#include "serial_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace qv {
namespace {

using test::bytesOf;

// A device frame (lead 0xAA, command 1, L = 3) carrying its port and number.
std::vector<std::uint8_t> numberedFrame(int port, int number) {
    return bytesOf({0xAA, 0x01, 0x03, 0x00, port, number & 0xFF, number >> 8});
}

// Ports by COM number; the window moves each chunk out of the ring of the
// opening that received it.
class Ports {
public:
    SerialPort& at(int com) {
        auto& port = ports_[com];
        if (!port) port = std::make_unique<SerialPort>();
        return *port;
    }
    std::vector<std::uint8_t> take(const ReceivedChunk& chunk) {
        SerialPort& port = at(chunk.portNumber);
        if (!port.isOpen || port.openingId() != chunk.openingId) return {};
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(chunk.length));
        bytes.resize(static_cast<std::size_t>(port.takeReceived(bytes.data(), chunk.length)));
        return bytes;
    }

private:
    std::map<int, std::unique_ptr<SerialPort>> ports_;
};

TEST(PortIoThread, StreamsKeepTheirOrderWhileOtherPortsComeAndGo) {
    constexpr int kStreams = 8;
    constexpr int kChurned = 8;
    constexpr int kFrames = 300;
    test::TestWindow window;
    Ports ports;
    window.taker = [&](const ReceivedChunk& chunk) { return ports.take(chunk); };
    std::vector<std::unique_ptr<test::PtyPort>> streams;
    std::vector<std::unique_ptr<test::PtyPort>> churned;
    for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<test::PtyPort>(21 + i));
    for (int i = 0; i < kChurned; ++i) {
        churned.push_back(std::make_unique<test::PtyPort>(41 + i));
        const int fd = churned.back()->masterFd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    for (int i = 0; i < kStreams; ++i) ASSERT_TRUE(ports.at(21 + i).open(21 + i, kBaudRate921600, &window.loop));

    // The devices stream numbered frames, a few at a time, while the window
    // opens and closes the other ports and the churned devices chatter.
    std::atomic<bool> streaming{true};
    std::thread devices([&] {
        for (int n = 0; n < kFrames; ++n) {
            for (int i = 0; i < kStreams; ++i) streams[static_cast<std::size_t>(i)]->send(numberedFrame(21 + i, n));
            for (int i = 0; i < kChurned; ++i) {
                const std::vector<std::uint8_t> frame = numberedFrame(41 + i, n);
                (void)!::write(churned[static_cast<std::size_t>(i)]->masterFd(), frame.data(), frame.size());
            }
            if (n % 16 == 0) ::usleep(2'000);
        }
        streaming = false;
    });
    int cycles = 0;
    while (streaming || cycles < 5) {
        for (int i = 0; i < kChurned; ++i) ASSERT_TRUE(ports.at(41 + i).open(41 + i, kBaudRate921600, &window.loop));
        window.pumpFor(3);
        for (int i = 0; i < kChurned; ++i) ports.at(41 + i).close();
        window.pumpFor(1);
        ++cycles;
    }
    devices.join();

    auto framesOf = [&](int com) {
        return std::count_if(window.data.begin(), window.data.end(),
                             [&](const test::TestWindow::Data& d) { return d.chunk.portNumber == com; });
    };
    ASSERT_TRUE(window.pumpUntil(
        [&] {
            for (int i = 0; i < kStreams; ++i) {
                if (framesOf(21 + i) < kFrames) return false;
            }
            return true;
        },
        10'000));
    std::array<int, kStreams> next{};
    for (const test::TestWindow::Data& d : window.data) {
        const int com = d.chunk.portNumber;
        if (com < 21 || com >= 21 + kStreams) continue;
        ASSERT_TRUE(d.chunk.complete);
        const int expected = next[static_cast<std::size_t>(com - 21)]++;
        ASSERT_EQ(d.bytes, numberedFrame(com, expected)) << "COM" << com;
    }
    for (int i = 0; i < kStreams; ++i) EXPECT_EQ(next[static_cast<std::size_t>(i)], kFrames);
    EXPECT_TRUE(window.errors.empty());

    // A device going away is reported once; the others carry on.
    streams[0]->hangUp();
    ASSERT_TRUE(window.pumpUntil([&] { return !window.errors.empty(); }));
    streams[1]->send(numberedFrame(22, kFrames));
    ASSERT_TRUE(window.pumpUntil([&] { return framesOf(22) == kFrames + 1; }));
    window.pumpFor(200);
    EXPECT_EQ(window.errors, std::vector<int>{21});
    EXPECT_EQ(window.data.back().bytes, numberedFrame(22, kFrames));
    for (int i = 0; i < kStreams; ++i) ports.at(21 + i).close();
}

TEST(PortIoThread, ABurstOfChunksWakesTheWindow) {
    test::TestWindow window;
    test::PtyPort pty{51};
    SerialPort port;
    window.taker = [&](const ReceivedChunk& chunk) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(chunk.length));
        bytes.resize(static_cast<std::size_t>(port.takeReceived(bytes.data(), chunk.length)));
        return bytes;
    };
    ASSERT_TRUE(port.open(51, kBaudRate921600, &window.loop));
    window.pumpFor(20);
    std::vector<std::uint8_t> burst;
    for (int n = 0; n < 40; ++n) {
        const std::vector<std::uint8_t> frame = numberedFrame(51, n);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    pty.send(burst);
    // The window sleeps on its wake-up alone, as the command-line loop does.
    pollfd wake{window.loop.wakeFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&wake, 1, 2'000), 1);
    ASSERT_TRUE(window.pumpUntil([&] { return window.data.size() == 40; }));
    for (int n = 0; n < 40; ++n) EXPECT_EQ(window.data[static_cast<std::size_t>(n)].bytes, numberedFrame(51, n));
    port.close();
}

}  // namespace
}  // namespace qv
