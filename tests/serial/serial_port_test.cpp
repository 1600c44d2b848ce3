#include "serial/serial_port.h"

#include "serial/port_config.h"
#include "serial_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <numeric>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace qv {
namespace {

using test::bytesOf;
using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A port on a pseudo-terminal, with the window collecting what it posts and
// moving every chunk's bytes out of the ring as the engine would.
class SerialPortTest : public ::testing::Test {
protected:
    SerialPortTest() {
        window.taker = [this](const ReceivedChunk& chunk) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(chunk.length));
            bytes.resize(static_cast<std::size_t>(port.takeReceived(bytes.data(), chunk.length)));
            return bytes;
        };
    }

    bool waitForChunks(std::size_t count, int timeoutMs = 3000) {
        return window.pumpUntil([&] { return window.data.size() >= count; }, timeoutMs);
    }

    test::TestWindow window;
    test::PtyPort pty{11};
    SerialPort port;
};

TEST_F(SerialPortTest, OpenCloseAndReopen) {
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    EXPECT_TRUE(port.isOpen);
    EXPECT_EQ(port.portNumber, 11);
    EXPECT_NE(port.ring(), nullptr);
    const std::uint64_t firstOpening = port.openingId();
    EXPECT_TRUE(port.open(11, kBaudRate2M, &window.loop));  // already open: nothing changes
    EXPECT_EQ(port.openingId(), firstOpening);

    pty.send(bytesOf({0xAA, 0x01, 0x00, 0x00}));
    ASSERT_TRUE(waitForChunks(1));
    EXPECT_EQ(port.writeIndex(), 4);
    EXPECT_EQ(port.readIndex(), 4);

    EXPECT_TRUE(port.close());
    EXPECT_FALSE(port.isOpen);
    EXPECT_EQ(port.portNumber, 0);
    EXPECT_EQ(port.ring(), nullptr);
    EXPECT_TRUE(port.close());  // closing a closed port does nothing
    EXPECT_NE(test::readFile(test::testProgramDirectory() + "log/download.log").find("串口[11]关闭\n"),
              std::string::npos);

    ASSERT_TRUE(port.open(11, kBaudRate2M, &window.loop));
    EXPECT_NE(port.openingId(), firstOpening);
    EXPECT_EQ(port.writeIndex(), 0);
    EXPECT_EQ(port.readIndex(), 0);
    pty.send(bytesOf({0xAA, 0x02, 0x01, 0x00, 0x7F}));
    ASSERT_TRUE(waitForChunks(2));
    EXPECT_EQ(window.data[1].bytes, bytesOf({0xAA, 0x02, 0x01, 0x00, 0x7F}));
    EXPECT_EQ(window.data[1].chunk.openingId, port.openingId());
}

TEST_F(SerialPortTest, SecondOpenOfTheSamePortIsRefused) {
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    SerialPort other;
    EXPECT_FALSE(other.open(11, kBaudRate921600, &window.loop));
    EXPECT_FALSE(other.isOpen);
    EXPECT_EQ(other.portNumber, 0);
    port.close();
    EXPECT_TRUE(other.open(11, kBaudRate921600, &window.loop));
}

TEST_F(SerialPortTest, FailedOpenReleasesThePort) {
    EXPECT_FALSE(port.open(12, kBaudRate921600, &window.loop));  // no ports/COM12
    EXPECT_FALSE(port.open(11, 0, &window.loop));                // a rate the device refuses
    EXPECT_FALSE(port.isOpen);
    EXPECT_TRUE(port.open(11, kBaudRate921600, &window.loop));
}

// A pseudo-terminal keeps an exclusive flag past a close for as long as its
// other side is open, and past a killed process that could not give it up:
// every later open by an ordinary user would fail (root is let through
// either way). Children play the ordinary user: one takes the port and ends
// without giving it up, as a killed tool does; the next opens, claims, gives
// up and opens again.
TEST_F(SerialPortTest, AnOrdinaryUserCanOpenAPortAgainAfterEveryCloseAndKill) {
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    port.close();
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    port.close();
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(pty.slavePath().c_str(), 65534, 65534), 0);
    }
    const auto asOrdinaryUser = [&](bool giveUp) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
            for (int round = 0; round < (giveUp ? 2 : 1); ++round) {
                const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) ::_exit(errno == EBUSY ? 20 + round : 30 + round);
                if (!claimExclusive(fd)) ::_exit(40 + round);
                if (giveUp) releaseAndClose(fd);
            }
            ::_exit(0);  // the kernel closes what was not given up
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(asOrdinaryUser(true), 0) << "20/21: the port stayed exclusive after a close";
    EXPECT_EQ(asOrdinaryUser(false), 0);
    EXPECT_EQ(asOrdinaryUser(true), 0) << "20: the port stayed exclusive after a process ended holding it";
    // And the tool can still take it.
    EXPECT_TRUE(port.open(11, kBaudRate921600, &window.loop));
}

TEST_F(SerialPortTest, AFailedOpenSaysWhy) {
    EXPECT_FALSE(port.open(12, kBaudRate921600, &window.loop));
    EXPECT_EQ(port.openFailure(), "COM12 is not in the port table");
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    EXPECT_EQ(port.openFailure(), "");
    SerialPort other;
    EXPECT_FALSE(other.open(11, kBaudRate921600, &window.loop));
    EXPECT_NE(other.openFailure().find(pty.slavePath() + ": "), std::string::npos) << other.openFailure();
    EXPECT_NE(other.openFailure().find("another program has the port open"), std::string::npos) << other.openFailure();
}

TEST_F(SerialPortTest, CloseWakesABlockedReaderQuickly) {
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    window.pumpFor(50);  // the reader is now waiting in poll
    const auto started = Clock::now();
    port.close();
    EXPECT_LT(elapsedMs(started), 1000);
    // The device can be taken again at once.
    SerialPort again;
    EXPECT_TRUE(again.open(11, kBaudRate921600, &window.loop));
}

TEST_F(SerialPortTest, NothingIsPostedAfterClose) {
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    pty.send(bytesOf({0x42, 0x43, 0x44}));  // pending unknown data, handed on after 100 ms of silence
    port.close();
    window.pumpFor(200);
    EXPECT_TRUE(window.data.empty());
    EXPECT_TRUE(window.errors.empty());
}

TEST_F(SerialPortTest, HangUpIsReportedOnce) {
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    pty.send(bytesOf({0xAA, 0x05, 0x00, 0x00}));
    ASSERT_TRUE(waitForChunks(1));
    pty.hangUp();
    ASSERT_TRUE(window.pumpUntil([&] { return !window.errors.empty(); }));
    window.pumpFor(300);
    EXPECT_EQ(window.errors, std::vector<int>{11});
    EXPECT_TRUE(port.failed());
    EXPECT_FALSE(port.write(bytesOf({1, 2, 3}).data(), 3));
    EXPECT_TRUE(port.isOpen);  // the window closes it when it handles the error
    port.close();
}

TEST_F(SerialPortTest, HeaderSplitOverTwoReadsIsRecognised) {
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    pty.send(bytesOf({0x11, 0x22, 0xAA}));
    window.pumpFor(10);
    pty.send(bytesOf({0x03, 0x01, 0x00, 0x09}));
    ASSERT_TRUE(waitForChunks(2));
    EXPECT_EQ(window.data[0].bytes, bytesOf({0x11, 0x22}));
    EXPECT_FALSE(window.data[0].chunk.complete);
    EXPECT_TRUE(window.data[0].wParamFlag);
    EXPECT_EQ(window.data[1].bytes, bytesOf({0xAA, 0x03, 0x01, 0x00, 0x09}));
    EXPECT_TRUE(window.data[1].chunk.complete);
    EXPECT_EQ(window.data[1].chunk.portNumber, 11);
}

TEST_F(SerialPortTest, SilenceHandsOnUnknownDataAndAStalledFrame) {
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    const auto started = Clock::now();
    pty.send(std::vector<std::uint8_t>(40, 0x42));
    ASSERT_TRUE(waitForChunks(1));
    EXPECT_GE(elapsedMs(started), 90);
    EXPECT_EQ(window.data[0].chunk.length, 40);
    EXPECT_FALSE(window.data[0].chunk.complete);
    EXPECT_FALSE(window.data[0].wParamFlag);

    // A header announcing far more than ever comes must not swallow the reply after it.
    pty.send(bytesOf({0xAA, 0x01, 0xFF, 0x7F, 0x00}));
    ASSERT_TRUE(waitForChunks(2));
    EXPECT_EQ(window.data[1].chunk.length, 5);
    EXPECT_FALSE(window.data[1].chunk.complete);
    pty.send(bytesOf({0xAA, 0x02, 0x00, 0x00}));
    ASSERT_TRUE(waitForChunks(3));
    EXPECT_TRUE(window.data[2].chunk.complete);
    EXPECT_EQ(window.data[2].bytes, bytesOf({0xAA, 0x02, 0x00, 0x00}));
}

TEST_F(SerialPortTest, WritesReachTheDeviceInOrderWithoutBlocking) {
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    // Far more than the pseudo-terminal takes at once, while the device reads nothing.
    std::vector<std::uint8_t> all;
    const auto started = Clock::now();
    for (int frame = 0; frame < 300; ++frame) {
        std::vector<std::uint8_t> bytes(1000);
        std::iota(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(frame));
        ASSERT_TRUE(port.write(bytes.data(), bytes.size()));
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    // A write that waited for the device would never return: it reads only below.
    EXPECT_LT(elapsedMs(started), 2000);
    const std::vector<std::uint8_t> got = pty.receive(all.size(), 5000);
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
    window.pumpFor(50);
    EXPECT_TRUE(window.errors.empty());
}

double processCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Readers wait in poll: idle, holding a stray byte, or with output the
// device does not take, they cost no processor time.
TEST_F(SerialPortTest, WaitingReadersDoNotSpin) {
    test::PtyPort strayPty{12};
    test::PtyPort blockedPty{13};
    SerialPort stray;
    SerialPort blocked;
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    ASSERT_TRUE(stray.open(12, kBaudRate921600, &window.loop));
    ASSERT_TRUE(blocked.open(13, kBaudRate921600, &window.loop));
    strayPty.send(bytesOf({0x42}));
    const std::vector<std::uint8_t> frame(1000, 0x55);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(blocked.write(frame.data(), frame.size()));
    window.pumpFor(100);
    const double before = processCpuMs();
    ::usleep(500'000);
    EXPECT_LT(processCpuMs() - before, 100.0);
    EXPECT_TRUE(window.errors.empty());
}

TEST_F(SerialPortTest, FrameNotTakenWithinFiveSecondsIsAnError) {
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    const std::vector<std::uint8_t> frame(1000, 0x55);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(port.write(frame.data(), frame.size()));
    const auto started = Clock::now();
    window.pumpFor(4500);
    EXPECT_TRUE(window.errors.empty());
    ASSERT_TRUE(window.pumpUntil([&] { return !window.errors.empty(); }, 2000));
    EXPECT_GE(elapsedMs(started), 4500);
    window.pumpFor(200);
    EXPECT_EQ(window.errors, std::vector<int>{11});
}

TEST_F(SerialPortTest, RingOverflowStopsReadingWithoutOverwriting) {
    window.taker = nullptr;  // the window falls behind: nothing is taken out
    ASSERT_TRUE(port.open(11, kBaudRate921600, &window.loop));
    const int flags = ::fcntl(pty.masterFd(), F_GETFL);
    ::fcntl(pty.masterFd(), F_SETFL, flags | O_NONBLOCK);
    std::vector<std::uint8_t> sent;
    std::uint8_t block[4096];
    const auto started = Clock::now();
    while (window.errors.empty() && elapsedMs(started) < 10'000) {
        for (auto& b : block) {
            b = static_cast<std::uint8_t>(0x20 + sent.size() % 0x50);  // never 0xAA: all unknown data
            sent.push_back(b);
        }
        std::size_t put = 0;
        while (put < sizeof block && elapsedMs(started) < 10'000) {
            const ssize_t n = ::write(pty.masterFd(), block + put, sizeof block - put);
            if (n > 0)
                put += static_cast<std::size_t>(n);
            else
                window.pumpFor(5);
        }
        window.loop.dispatchDue();
    }
    ASSERT_EQ(window.errors, std::vector<int>{11});
    // Every byte in the ring is what was sent, in order, none overwritten.
    int total = 0;
    for (const auto& item : window.data) total += item.chunk.length;
    EXPECT_LE(total, kRingSize);
    EXPECT_GT(total, kRingSize / 2);
    std::vector<std::uint8_t> taken(static_cast<std::size_t>(total));
    EXPECT_EQ(port.takeReceived(taken.data(), total), total);
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), sent.begin()));
    window.pumpFor(150);
    EXPECT_EQ(window.errors.size(), 1u);
}

}  // namespace
}  // namespace qv
