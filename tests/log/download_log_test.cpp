/*
 * Checks the download log that a program keeps beside itself: where it opens, how a restart keeps
 * the previous file as .1, the two timestamp forms, that text passes through without being used as
 * a format, and what the line writer asks of its window. A fixed local time makes every stamp
 * comparable byte for byte. Lines written inside a LogBatch, or inside a message-loop round
 * wrapped by beginLogBatch and endLogBatch, stay gathered until that batch ends and then reach the
 * file in order. Other lines go straight to the file, and lines from many threads must stay whole.
 */
#include "log/download_log.h"

#include "log/log_line.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "support/headless_window_requests.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <vector>

namespace qv {
namespace {

// The window form: hour and minute are padded with spaces, seconds with a zero, the 45 ms as three
// digits after a space, then one tab.
constexpr const char* kWindowStamp = "[2024-03-07  9: 5:03 045]\t";
// The status form pads with zeros, puts the milliseconds after a dot and ends with two tabs.
constexpr const char* kStatusStamp = "[2024-03-07 09:05:03.045]\t\t";

// Each test gets a fresh log in its own program directory, at a fixed time.
class DownloadLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed clock makes both stamps predictable; the 45 ms field shows up as "045" in each
        // form.
        setLocalTimeSource([] { return LocalTime{2024, 3, 7, 9, 5, 3, 45}; });
        ASSERT_TRUE(log_.openDownloadLog(dir_.path()));
    }
    // An empty source is set so the fixed time set above does not stay in effect after this
    // fixture.
    void TearDown() override { setLocalTimeSource({}); }

    // Reading the file shows only what has already reached it, which the batching tests rely on.
    std::string content() const { return test::readFile(log_.path()); }

    test::TempDir dir_;
    DownloadLog log_;
};

TEST_F(DownloadLogTest, BothStampFormats) {
    EXPECT_EQ(logTimestamp(), kWindowStamp);
    logStamped("port %d ready\n", 7);
    // Every opened log begins with the "file log" header line.
    EXPECT_EQ(content(), std::string("file log\n") + kStatusStamp + "port 7 ready\n");
}

TEST_F(DownloadLogTest, StampsOfTwoDigitFields) {
    // Fields that already have two digits get no padding; 7 ms still becomes "007".
    setLocalTimeSource([] { return LocalTime{2031, 12, 25, 23, 59, 58, 7}; });
    EXPECT_EQ(logTimestamp(), "[2031-12-25 23:59:58 007]\t");
}

TEST_F(DownloadLogTest, OpeningPutsTheLogBesideTheProgramAndKeepsTheLastOneAsDotOne) {
    // The path is built by plain concatenation, so the temporary directory's path ends in a
    // separator.
    EXPECT_EQ(log_.path(), dir_.path() + "log/download.log");
    logRaw("step%d...\n", 2);
    EXPECT_EQ(content(), "file log\nstep2...\n");

    // A second start begins a new file and keeps the last one as .1; an
    // existing log directory is used as it is.
    test::writeFile(dir_.path() + "log/keep.txt", "kept");
    // A second log on the same directory stands for the next start of the program.
    DownloadLog again;
    ASSERT_TRUE(again.openDownloadLog(dir_.path()));
    EXPECT_EQ(test::readFile(again.path()), "file log\n");
    EXPECT_EQ(test::readFile(again.path() + ".1"), "file log\nstep2...\n");
    // A file that was already in the log directory survives, so the directory is not recreated.
    EXPECT_EQ(test::readFile(dir_.path() + "log/keep.txt"), "kept");
}

TEST_F(DownloadLogTest, PercentSignsPassUnchanged) {
    HeadlessWindowRequests window;
    LogLineWriter writer(window);
    // The text contains format directives, yet it comes back unchanged, inside braces and after
    // the window stamp.
    writer.logLine("100% of %d %s");
    logStamped("%s", "50% %n\n");
    logWrite("raw 10%\n");
    EXPECT_EQ(content(),
              std::string("file log\n{") + kWindowStamp + "100% of %d %s}\n" + kStatusStamp + "50% %n\nraw 10%\n");
}

TEST_F(DownloadLogTest, LogLineJoinsLinesAndKeepsCarriageReturns) {
    HeadlessWindowRequests window;
    // Newlines are removed and the carriage return is kept: "abc\ndef\n\nx\ry" becomes
    // "abcdefx\ry". Without the two flags, no window request is made.
    LogLineWriter(window).logLine("abc\ndef\n\nx\ry");
    EXPECT_EQ(content(), std::string("file log\n{") + kWindowStamp + "abcdefx\ry}\n");
    EXPECT_TRUE(window.requests().empty());
}

// Records, for each request, what the log held at that moment.
class ObservingWindow : public WindowRequests {
public:
    explicit ObservingWindow(const std::string& logPath) : logPath_(logPath) {}
    // The log is read at the moment of the close request, so the record proves the line was
    // written before it.
    void closeWindow() override { seen.push_back("close after: " + test::readFile(logPath_)); }
    void showMessageBox(const std::string& text) override { seen.push_back("box " + text); }
    std::vector<std::string> seen;

private:
    std::string logPath_;
};

TEST_F(DownloadLogTest, LogLineWritesThenClosesThenShowsTheMessage) {
    ObservingWindow window(log_.path());
    LogLineWriter writer(window);
    // The two flags ask for a close and for a box, in that order; the box gets the joined text
    // without stamp or braces.
    writer.logLine("download\nend!", true, true);
    const std::string line = std::string("{") + kWindowStamp + "downloadend!}\n";
    EXPECT_EQ(window.seen, (std::vector<std::string>{"close after: file log\n" + line, "box downloadend!"}));

    HeadlessWindowRequests headless;
    LogLineWriter(headless).logLine("only a box", false, true);
    LogLineWriter(headless).logLine("only close", true, false);
    using R = HeadlessWindowRequests::Request;
    // A close request carries no text; each flag on its own produces only its own request.
    EXPECT_EQ(headless.requests(), (std::vector<R>{{R::MessageBox, "only a box"}, {R::Close, ""}}));
    EXPECT_TRUE(headless.closeRequested());
}

// A handler's lines reach the file together when it ends; a handler run
// inside it (a nested event loop) first writes what the outer one gathered,
// so the lines keep their order.
TEST_F(DownloadLogTest, HandlerLinesReachTheFileInOrderWhenTheHandlerEnds) {
    {
        const LogBatch outer;
        logRaw("outer 1\n");
        {
            // A nested batch stands for a handler run inside another handler's loop.
            const LogBatch inner;
            logRaw("inner\n");
        }
        // Ending the inner batch wrote the outer batch's earlier line first, so the order is kept.
        EXPECT_EQ(content(), "file log\nouter 1\ninner\n");
        logRaw("outer 2\n");
    }
    EXPECT_EQ(content(), "file log\nouter 1\ninner\nouter 2\n");
    // Outside any batch, the line reaches the file at once.
    logRaw("alone\n");
    EXPECT_EQ(content(), "file log\nouter 1\ninner\nouter 2\nalone\n");
}

// The window thread's loop gathers a round's lines and writes them before
// it waits again, in their order, also when a handler throws.
TEST_F(DownloadLogTest, ALoopRoundsLinesReachTheFileWhenTheRoundEnds) {
    VirtualClock clock(1000);
    MessageLoop loop(clock);
    // Every dispatch round is wrapped in a batch, so a round's replies reach the file together.
    loop.setRoundHandlers(beginLogBatch, endLogBatch);
    std::vector<std::string> seenDuringRound;
    loop.setMessageHandler([&](unsigned message, WParam, LParam) {
        seenDuringRound.push_back(content());
        logRaw("reply %u\n", message);
        if (message == 9) throw std::runtime_error("handler failed");
    });
    loop.post(1);
    loop.post(2);
    loop.dispatchDue();
    // During the round, both handlers saw only the header: neither reply had been written yet.
    EXPECT_EQ(seenDuringRound, (std::vector<std::string>{"file log\n", "file log\n"}));
    EXPECT_EQ(content(), "file log\nreply 1\nreply 2\n");
    loop.post(9);
    EXPECT_THROW(loop.dispatchDue(), std::runtime_error);
    // The thrown handler's reply still reached the file, so the batch ends even on the exception
    // path.
    EXPECT_EQ(content(), "file log\nreply 1\nreply 2\nreply 9\n");
    logRaw("alone\n");  // outside a round: at once
    EXPECT_EQ(content(), "file log\nreply 1\nreply 2\nreply 9\nalone\n");
}

TEST_F(DownloadLogTest, LinesFromManyThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own filler length (100, 137, 174, 211) and letter, so a line
            // mixed from two threads matches nothing.
            const std::string filler(100 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                // Even lines go through the raw path and odd lines through the stamped path, so
                // both are exercised under contention.
                if (i % 2 == 0) {
                    logRaw("thread %d line %d %s\n", t, i, filler.c_str());
                } else {
                    logStamped("thread %d line %d %s\n", t, i, filler.c_str());
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The file is flushed before it is read, so lines still held in memory are counted.
    flushDownloadLog();

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        const std::string filler(100 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
            const std::string body = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler;
            expected.insert(i % 2 == 0 ? body : kStatusStamp + body);
        }
    }
    std::istringstream lines(content());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "file log");
    std::set<std::string> seen;
    while (std::getline(lines, line)) {
        // A torn or interleaved line would not equal any expected line.
        EXPECT_TRUE(expected.count(line)) << "torn line: " << line.substr(0, 60);
        seen.insert(line);
    }
    // Matching sizes means all 1600 lines arrived (4 threads × 400 lines).
    EXPECT_EQ(seen.size(), expected.size());
}

TEST(DownloadLogOpen, CreatesTheMissingLogDirectory) {
    test::TempDir dir;
    ASSERT_FALSE(std::filesystem::exists(dir.path() + "log"));
    DownloadLog log;
    ASSERT_TRUE(log.openDownloadLog(dir.path()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "log"));
    EXPECT_EQ(test::readFile(log.path()), "file log\n");
}

TEST(DownloadLogOpen, UnwritablePlaceReportsFailure) {
    test::TempDir dir;
    // A plain file named "log" stops the directory from being created.
    test::writeFile(dir.path() + "log", "a file where the directory should be");
    DownloadLog log;
    EXPECT_FALSE(log.openDownloadLog(dir.path()));
    // The failure text names the full path and the system's error text.
    EXPECT_EQ(log.failure(), "cannot open the download log " + dir.path() + "log/download.log: Not a directory");
}

}  // namespace
}  // namespace qv
