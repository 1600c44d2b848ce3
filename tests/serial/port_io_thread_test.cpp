// One I/O thread serves every port: ports open and close while others
// stream, each port's chunks keep their order, a failed port reports once,
// and a burst of chunks wakes the window.
#include "serial/port_io_thread.h"
#include "serial/serial_port.h"

#include "serial_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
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

// The times the process's threads other than `except` went to sleep.
long sleepsOfThreadsBut(long except) {
    long total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (const dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
        if (entry->d_name[0] == '.' || std::stol(entry->d_name) == except) continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    if (tasks) ::closedir(tasks);
    return total;
}

// A window in run() that serves the ports while it waits, as the command
// line's does. Each chunk goes to `onChunk` with its bytes.
class ServingWindow {
public:
    ServingWindow() {
        loop.setIdleWait(portio::waitServingPorts);
        loop.setMessageHandler([this](unsigned message, WParam, LParam lParam) {
            if (message != WM_SERIAL_DATA) return;
            const std::unique_ptr<ReceivedChunk> chunk = takeReceivedChunk(lParam);
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(chunk->length));
            if (port.isOpen && port.openingId() == chunk->openingId)
                bytes.resize(static_cast<std::size_t>(port.takeReceived(bytes.data(), chunk->length)));
            onChunk(bytes);
        });
    }
    ~ServingWindow() {
        port.close();
        portio::stopServingPorts();
        releaseQueuedChunks(loop);
    }
    // Runs the loop until a handler quits it, or fails the test after `limitMs`.
    void runFor(int limitMs) {
        std::mutex lock;
        std::condition_variable endedSignal;
        bool ended = false;
        std::thread guard([&] {
            std::unique_lock<std::mutex> held(lock);
            if (!endedSignal.wait_for(held, std::chrono::milliseconds(limitMs), [&] { return ended; })) {
                ADD_FAILURE() << "the loop did not end";
                loop.quit(1);
            }
        });
        loop.run();
        {
            std::lock_guard<std::mutex> held(lock);
            ended = true;
        }
        endedSignal.notify_all();
        guard.join();
    }

    MessageLoop loop;
    SerialPort port;
    std::function<void(const std::vector<std::uint8_t>&)> onChunk;
};

TEST(PortIoThread, AWaitingWindowReadsThePortsItselfSoAReplyWakesOneThread) {
    constexpr int kExchanges = 400;
    ServingWindow window;
    test::PtyPort pty{61};
    ASSERT_TRUE(window.port.open(61, kBaudRate921600, &window.loop));
    // The device answers every frame with the next, as a chip answers the
    // tool; the window answers every answer.
    std::atomic<long> deviceThread{0};
    std::thread device([&] {
        deviceThread = ::syscall(SYS_gettid);
        for (int n = 0; n < kExchanges; ++n) {
            pty.send(numberedFrame(61, n));
            if (pty.receive(1, 2'000).size() != 1) return;
        }
    });
    while (deviceThread == 0) std::this_thread::yield();
    int next = 0;
    const long sleepsBefore = sleepsOfThreadsBut(deviceThread);
    window.onChunk = [&](const std::vector<std::uint8_t>& bytes) {
        EXPECT_EQ(bytes, numberedFrame(61, next));
        ++next;
        const std::uint8_t ack = 0x55;
        window.port.write(&ack, 1);
        if (next == kExchanges) window.loop.quit();
    };
    window.runFor(20'000);
    const long sleeps = sleepsOfThreadsBut(deviceThread) - sleepsBefore;
    device.join();
    EXPECT_EQ(next, kExchanges);
    // The I/O thread and the window thread both sleeping between replies
    // would make two a reply.
    EXPECT_LT(static_cast<double>(sleeps) / kExchanges, 1.5) << sleeps << " sleeps";
}

TEST(PortIoThread, TheThreadReadsThePortsWhileTheWindowIsBusy) {
    ServingWindow window;
    test::PtyPort pty{62};
    ASSERT_TRUE(window.port.open(62, kBaudRate921600, &window.loop));
    int chunks = 0;
    int storedWhileBusy = -1;
    window.onChunk = [&](const std::vector<std::uint8_t>&) {
        if (++chunks == 1) {
            // A long handler: the device's next frames must still be read.
            const int before = window.port.writeIndex();
            pty.send(numberedFrame(62, 1));
            pty.send(numberedFrame(62, 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            storedWhileBusy = window.port.writeIndex() - before;
        }
        if (chunks == 3) window.loop.quit();
    };
    pty.send(numberedFrame(62, 0));
    window.runFor(10'000);
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(storedWhileBusy, 14);
}

TEST(PortIoThread, AWaitingWindowClosesAndReopensItsPortsWithoutWaitingForItself) {
    ServingWindow window;
    test::PtyPort pty{63};
    ASSERT_TRUE(window.port.open(63, kBaudRate921600, &window.loop));
    int chunks = 0;
    std::chrono::milliseconds closeTook{0};
    window.onChunk = [&](const std::vector<std::uint8_t>& bytes) {
        EXPECT_EQ(bytes, numberedFrame(63, chunks));
        if (++chunks == 1) {
            // The last port closes (the I/O thread ends) and opens again.
            const auto start = std::chrono::steady_clock::now();
            window.port.close();
            closeTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            ASSERT_TRUE(window.port.open(63, kBaudRate921600, &window.loop));
            pty.send(numberedFrame(63, 1));
        } else {
            window.loop.quit();
        }
    };
    pty.send(numberedFrame(63, 0));
    window.runFor(10'000);
    EXPECT_EQ(chunks, 2);
    EXPECT_LT(closeTook.count(), kReaderStopWaitMs / 2);
}

}  // namespace
}  // namespace qv
