/*
 * Tests writeFrame and sendFrameTimed on a record whose port is open on a pseudo-terminal for COM
 * 21. writeFrame writes the bytes and, when tracing is on, logs them through FrameTrace.
 * sendFrameTimed also stores the low 32 bits of the tick in lastSendTick and restarts the port's
 * reply watchdog timer on the loop. The last test runs the watchdog on a bare loop to show that
 * its period counts from the latest send.
 */
#include "engine/send_frame.h"

#include "engine/serial_ex.h"
#include "platform/clock.h"
#include "serial_test_support.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::bytesOf;

class FrameWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pty member exists before SetUp runs, so the port can open on it.
        ASSERT_TRUE(record.port.open(21, kBaudRate921600, &window.loop));
        trace.enabled = true;
        // Trace lines collect in logged instead of going to a log.
        trace.logLine = [this](const std::string& line) { logged.push_back(line); };
    }

    void setTx(const std::vector<std::uint8_t>& bytes) { tx = bytes; }

    test::TestWindow window;
    test::PtyPort pty{21};
    SerialEx record;
    std::vector<std::uint8_t> tx;  // the frame to send
    FrameTrace trace;
    std::vector<std::string> logged;
};

TEST_F(FrameWriterTest, TracesFramesButNotTheSyncPattern) {
    setTx(bytesOf({0x55, 0x04, 0x02, 0x00, 0xAB, 0x0F}));
    writeFrame(record, 21, tx, trace);
    EXPECT_EQ(pty.receive(6), bytesOf({0x55, 0x04, 0x02, 0x00, 0xAB, 0x0F}));
    // The trace line ends with the port number and the bytes in upper-case hex, without
    // separators.
    EXPECT_EQ(logged, std::vector<std::string>{"串口[21] send:55040200AB0F"});

    // A frame of the sync pattern is written but not traced; reading 10 bytes back expects
    // kSyncPatternLength to be 10.
    setTx(std::vector<std::uint8_t>(kSyncPatternLength, 0x99));
    writeFrame(record, 21, tx, trace);
    EXPECT_EQ(pty.receive(10), std::vector<std::uint8_t>(10, 0x99));
    EXPECT_EQ(logged.size(), 1u);

    // With tracing off, bytes still go out but nothing is logged.
    trace.enabled = false;
    setTx(bytesOf({0x55, 0x01, 0x00, 0x00}));
    writeFrame(record, 21, tx, trace);
    EXPECT_EQ(pty.receive(4).size(), 4u);
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(FrameWriterTest, NothingIsWrittenForAnEmptyFrameOrAClosedPort) {
    tx.clear();
    writeFrame(record, 21, tx, trace);
    setTx(bytesOf({0x55, 0x03, 0x00, 0x00}));
    record.port.close();
    writeFrame(record, 21, tx, trace);
    EXPECT_TRUE(logged.empty());
    // Neither call wrote to the pty or logged anything.
    EXPECT_TRUE(pty.receive(1, 100).empty());
}

TEST_F(FrameWriterTest, SendFrameTimedRestartsTheReplyWatchdog) {
    // The clock starts above 32 bits to show the truncation: 0x1'2345'6789 is stored as
    // 0x2345'6789.
    VirtualClock ticks(0x1'2345'6789ULL);
    setTickClock(&ticks);
    setTx(bytesOf({0x55, 0x02, 0x00, 0x00}));
    sendFrameTimed(record, 21, tx, window.loop, trace);
    EXPECT_EQ(record.lastSendTick, 0x2345'6789u);  // the low 32 bits
    EXPECT_TRUE(window.loop.isTimerRunning(1021));
    EXPECT_EQ(pty.receive(4), bytesOf({0x55, 0x02, 0x00, 0x00}));

    // An empty frame still arms the watchdog, counted from this send.
    ticks.advance(70);
    tx.clear();
    sendFrameTimed(record, 21, tx, window.loop, trace);
    EXPECT_EQ(record.lastSendTick, 0x2345'6789u + 70);
    EXPECT_TRUE(window.loop.isTimerRunning(replyWatchdogTimerId(21)));
    setTickClock(nullptr);
}

TEST(FrameWatchdog, PeriodCountsFromTheLastSend) {
    VirtualClock clock(1'000);
    MessageLoop loop(clock);
    std::vector<std::uint64_t> fired;
    loop.setTimerHandler([&](int id) {
        if (id == 1021) fired.push_back(clock.nowMs());
    });
    SerialEx record;  // closed port: only the watchdog matters here
    // The first send at 1,000 arms the timer and the second at 1,060 restarts it. The only firing,
    // at 1,160, is 100 ms after the later send; nothing fired at 1,100.
    sendFrameTimed(record, 21, {}, loop, FrameTrace{});
    loop.advanceBy(60);
    sendFrameTimed(record, 21, {}, loop, FrameTrace{});
    loop.advanceBy(150);
    EXPECT_EQ(fired, std::vector<std::uint64_t>{1'160});
}

}  // namespace
}  // namespace qv
