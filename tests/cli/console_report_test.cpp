/*
 * Tests ConsoleReport, which turns a run's events (its start, each channel's download start and
 * end, records written, the run's end) into lines on standard output, reasons and usage on
 * standard error, and an exit status. Each test feeds events with explicit millisecond times and
 * compares the text read back from two temporary files. The constructor's last flag marks a
 * terminal, which enables redrawn progress lines with escape sequences; JSON and station modes
 * change what goes to which stream; one test drives ConsoleView to show how it times channels.
 */
#include "cli/console_report.h"

#include "cli/console_view.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qv {
namespace {

// A report writing into two temporary files that the test reads back.
class ConsoleReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        // Stops the test at once if a temporary file could not be made.
        ASSERT_TRUE(out_ && err_);
    }
    void TearDown() override {
        std::fclose(out_);
        std::fclose(err_);
    }
    // Flushes and rewinds so the whole file is read; the position ends at the file's end, so later
    // writes append.
    static std::string contents(std::FILE* f) {
        std::fflush(f);
        std::rewind(f);
        std::string text;
        for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }
    std::string out() const { return contents(out_); }
    std::string err() const { return contents(err_); }

    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
};

TEST_F(ConsoleReportTest, EndLinesCarryPortCsnResultAndTimeTaken) {
    ConsoleReport report(out_, err_, false);
    // beginRun takes the ports, the image, the time limit in ms and the run's start time, from
    // which channels without a download start are timed.
    report.beginRun({"COM3", "COM4"}, "fw.bin", 60'000, 1'000);
    report.downloadStarted(0, {}, 3'000);
    // COM3 started at 3,000 and ended at 7,250: 4,250 ms, printed as 4.2 s.
    report.channelEnded(0, "COM3", "0123456789ab", true, "Success", 7'250);
    // COM4 never started a download, so its 10.0 s counts from the run's start at 1,000; an empty
    // CSN prints as "-".
    report.channelEnded(1, "COM4", "", false, "timeout in data interaction", 11'000);
    report.runEnded(RunEnd::AllChannelsEnded, {}, false, 11'000);
    // Only channels that started a download count as chips: 1 of 1 succeeded, and one chip in
    // 10,000 ms is 3,600,000 / 10,000 = 360 an hour.
    EXPECT_EQ(out(),
              "download start: 2 channel(s), image fw.bin, time limit 60 s\n"
              "COM3   CSN 0123456789ab      success  (4.2 s)\n"
              "COM4   CSN -                 failed: timeout in data interaction  (10.0 s)\n"
              "summary: 1 succeeded, 1 failed, 0 not started\n"
              "yield: 100.0% (1 of 1 chips), 360 chips per hour\n");
    EXPECT_EQ(err(), "");
    // One failed channel makes the whole run a failure.
    EXPECT_EQ(report.exitStatus(), kExitFailure);
}

TEST_F(ConsoleReportTest, TextsWithLineEndsStayOnTheirChannelsLine) {
    ConsoleReport report(out_, err_, false);
    report.beginRun({"COM3", "COM4"}, "fw.bin", 60'000, 0);
    // Line breaks in a message are folded: trailing ones dropped, leading ones and inner runs
    // turned into one space, as "first second" shows.
    report.channelEnded(0, "COM3", "ab", false, "step6 擦除或写入错误\n", 1'000);
    report.channelEnded(1, "COM4", "cd", false, "\r\nfirst\r\n\r\nsecond\n", 2'000);
    report.runEnded(RunEnd::AllChannelsEnded, {}, false, 2'000);
    EXPECT_EQ(out(),
              "download start: 2 channel(s), image fw.bin, time limit 60 s\n"
              "COM3   CSN ab                failed: step6 擦除或写入错误  (1.0 s)\n"
              "COM4   CSN cd                failed: first second  (2.0 s)\n"
              "summary: 0 succeeded, 2 failed, 0 not started\n"
              "yield: no chip was downloaded\n");
}

TEST_F(ConsoleReportTest, ExitStatusFollowsHowTheRunEnded) {
    const struct {
        const char* what;
        RunEnd end;
        int succeeded;  // of two channels, in row order; the rest failed
        int ended;      // channels that ended before the run did
        int status;
    } cases[] = {
        {"every channel succeeded", RunEnd::AllChannelsEnded, 2, 2, kExitSuccess},
        {"one channel failed", RunEnd::AllChannelsEnded, 1, 2, kExitFailure},
        {"the time limit ended it", RunEnd::TimedOut, 1, 1, kExitFailure},
        {"the time limit after every success", RunEnd::TimedOut, 2, 2, kExitFailure},
        {"interrupted", RunEnd::Interrupted, 0, 0, kExitFailure},
        {"the batch could not start", RunEnd::StartFailed, 0, 0, kExitCannotStart},
        {"every channel failed after starting", RunEnd::AllChannelsEnded, 0, 2, kExitFailure},
    };
    for (const auto& c : cases) {
        ConsoleReport report(out_, err_, false);
        report.beginRun({"COM3", "COM4"}, "fw.bin", 60'000, 0);
        report.batchRunning();
        // Rows below `succeeded` succeed and the rest up to `ended` fail; the remaining rows are
        // still open when the run ends.
        for (int row = 0; row < c.ended; ++row) report.channelEnded(row, {}, {}, row < c.succeeded, "x", 10);
        report.runEnded(c.end, "why", false, 20);
        // Success needs every channel ended and succeeded; a time limit fails the run even after
        // every success.
        EXPECT_EQ(report.exitStatus(), c.status) << c.what;
    }
}

// Channels that end before batchRunning count as failing to open; when no channel gets past that,
// the run could not start.
TEST_F(ConsoleReportTest, NoPortOpeningIsARunThatCouldNotStart) {
    const struct {
        bool secondOpens;
        int status;
    } cases[] = {{false, kExitCannotStart}, {true, kExitFailure}};
    for (const auto& c : cases) {
        ConsoleReport report(out_, err_, false);
        report.beginRun({"COM3", "COM4"}, "fw.bin", 60'000, 0);
        report.channelEnded(0, {}, {}, false, "open failed", 0);  // while the batch starts
        if (!c.secondOpens) report.channelEnded(1, {}, {}, false, "open failed", 0);
        // Marks the batch as running: a channel ending after this one opened its port.
        report.batchRunning();
        if (c.secondOpens) report.channelEnded(1, {}, {}, false, "timeout in data interaction", 9'000);
        report.runEnded(RunEnd::AllChannelsEnded, {}, false, 9'000);
        EXPECT_EQ(report.exitStatus(), c.status) << c.secondOpens;
    }
}

TEST_F(ConsoleReportTest, ChannelsCutShortByTheTimeLimitAreAccountedFor) {
    ConsoleReport report(out_, err_, false);
    // An empty port name is a row with no port, printed as "-".
    report.beginRun({"COM3", "COM4", ""}, "fw.bin", 5'000, 0);
    report.downloadStarted(0, {}, 1'000);
    // At the limit the started channel fails, timed from its start (5,000 − 1,000 = 4.0 s); the
    // unstarted one is "no chip answered". One chip in 5,000 ms gives 720 an hour.
    report.runEnded(RunEnd::TimedOut, {}, false, 5'000);
    EXPECT_EQ(out(),
              "download start: 3 channel(s), image fw.bin, time limit 5 s\n"
              "COM3   failed: stopped by the time limit  (4.0 s)\n"
              "COM4   not started: no chip answered\n"
              "-      not started: no port for this channel\n"
              "the run's time limit ended it\n"
              "summary: 0 succeeded, 1 failed, 2 not started\n"
              "yield: 0.0% (0 of 1 chips), 720 chips per hour\n");
    const ConsoleReport::Counts n = report.counts();
    EXPECT_EQ(n.failed, 1);
    EXPECT_EQ(n.notStarted, 2);
}

TEST_F(ConsoleReportTest, ARunThatCannotStartExplainsOnStandardError) {
    ConsoleReport report(out_, err_, false);
    // The third argument asks for the usage text after the reason; nothing goes to standard
    // output.
    report.runEnded(RunEnd::StartFailed, "no -f", true, 0);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err().rfind("cannot start: no -f\nusage: ", 0), 0u) << err();
    EXPECT_EQ(report.exitStatus(), kExitCannotStart);
}

TEST_F(ConsoleReportTest, AMissingImageIsNoUsageMistake) {
    ConsoleReport report(out_, err_, false);
    // Without the usage flag standard error holds the reason alone.
    report.runEnded(RunEnd::StartFailed, "input file path [x] is not exist", false, 0);
    EXPECT_EQ(err(), "cannot start: input file path [x] is not exist\n");
}

// The view hears that a download began from the event, not from how the row
// looks: a channel's time counts from its download's start, and one whose
// bar merely turned the progress colour is still timed from the run's start.
TEST_F(ConsoleReportTest, TheViewTimesAChannelFromItsDownloadStartedEvent) {
    ConsoleReport report(out_, err_, false);
    VirtualClock clock;
    clock.set(1'000);
    // The view reads times from the virtual clock; createRows sets up the two rows it reports on.
    ConsoleView view(report, clock, {});
    view.createRows(2);
    report.beginRun({"COM3", "COM4"}, "fw.bin", 60'000, clock.nowMs());
    clock.advance(2'000);
    // COM3's download starts at 3,000 and its row ends at 4,500: 1.5 s.
    view.downloadStarted(0, "0123456789ab", 3);
    // COM4 only gets the progress colour, so it is timed from the run's start at 1,000: 3.5 s.
    view.setProgressColor(1, kProgressColor);
    clock.advance(1'500);
    view.channelEnded(0, 3, "0123456789ab", true, "Success");
    view.channelEnded(1, 4, "", false, "timeout in data interaction");
    EXPECT_EQ(out(),
              "download start: 2 channel(s), image fw.bin, time limit 60 s\n"
              "COM3   CSN 0123456789ab      success  (1.5 s)\n"
              "COM4   CSN -                 failed: timeout in data interaction  (3.5 s)\n");
}

TEST_F(ConsoleReportTest, AChannelEndsOnlyOnce) {
    ConsoleReport report(out_, err_, false);
    report.beginRun({"COM3"}, "fw.bin", 60'000, 0);
    report.channelEnded(0, {}, {}, true, "Success", 10);
    // A second end for the same row is ignored, so the counts and exit status keep the first
    // result.
    report.channelEnded(0, {}, {}, false, "late failure", 20);
    report.runEnded(RunEnd::AllChannelsEnded, {}, false, 30);
    EXPECT_EQ(report.counts().succeeded, 1);
    EXPECT_EQ(report.counts().failed, 0);
    EXPECT_EQ(report.exitStatus(), kExitSuccess);
}

TEST_F(ConsoleReportTest, LiveLinesRedrawAtMostTenTimesASecond) {
    // The terminal flag: live progress lines are drawn and redrawn.
    ConsoleReport report(out_, err_, true);
    report.beginRun({"COM3"}, "fw.bin", 60'000, 0);
    report.downloadStarted(0, {}, 0);
    report.status(0, "Downloading");
    report.progress(0, 0, 40);
    const std::size_t before = out().size();
    for (int packet = 1; packet <= 10; ++packet) {
        report.progress(0, packet, 40);
        // The drawing at time 0 holds back redraws until 100 ms have passed.
        report.redrawIfDue(50 + static_cast<std::uint64_t>(packet));  // all within 100 ms of the first drawing
    }
    EXPECT_EQ(out().size(), before) << "redrawn within 100 ms";
    // Now due, the redraw shows the latest progress: 10 of 40 packets is 25%, 6 of the bar's 24
    // cells.
    report.redrawIfDue(100);
    const std::string text = out();
    EXPECT_NE(text.find("COM3   [######..................]  25%  Downloading\n", before), std::string::npos) << text;
    // The line is erased before the channel's end line is written.
    report.channelEnded(0, {}, "ab", true, "Success", 200);
    // ESC[1F moves to the start of the line above and ESC[J erases to the end of the screen,
    // removing the live line.
    EXPECT_NE(out().find("\x1b[1F\x1b[JCOM3   CSN ab"), std::string::npos);
}

TEST_F(ConsoleReportTest, LiveLinesAreCutToTheTerminalWidth) {
    ConsoleReport report(out_, err_, true);
    // Live lines are cut to 45 columns.
    report.setColumns(45);
    report.beginRun({"COM3"}, "fw.bin", 60'000, 0);
    report.downloadStarted(0, {}, 0);
    report.status(0, "下载中");  // two columns a character
    // 1 of 2 packets: 50%, 12 of 24 cells.
    report.progress(0, 1, 2);
    report.redrawIfDue(200);
    // 7 + 26 + 7 columns before the status leave room for two of its characters.
    EXPECT_NE(out().find("COM3   [############............]  50%  下载\n"), std::string::npos) << out();
}

TEST_F(ConsoleReportTest, NoEscapeSequencesWithoutATerminal) {
    ConsoleReport report(out_, err_, false);
    report.beginRun({"COM3"}, "fw.bin", 60'000, 0);
    report.downloadStarted(0, {}, 0);
    report.progress(0, 5, 10);
    report.redrawIfDue(1'000);
    report.channelEnded(0, {}, {}, true, "Success", 2'000);
    report.runEnded(RunEnd::AllChannelsEnded, {}, false, 2'000);
    // Without a terminal no escape byte appears, even with progress and redraws.
    EXPECT_EQ(out().find('\x1b'), std::string::npos);
}

// In JSON mode standard output holds only the records passed to recordWritten; figures go to
// standard error after "station: ", and the exit status is decided as without JSON.
TEST_F(ConsoleReportTest, JsonOutputIsTheRecordsAloneWithTheSameExitStatus) {
    ConsoleReport report(out_, err_, true);
    report.setJsonOutput(true);
    report.beginRun({"COM3", "COM4"}, "fw.bin", 60'000, 0);
    report.batchRunning();
    report.downloadStarted(0, {}, 100);
    DownloadRecord record;
    report.channelEnded(0, "COM3", "0123456789ab", true, "Success", 2'000);
    report.recordWritten(record, "{\"row\":1}\n");
    report.figuresLine("Chips 1");
    report.runEnded(RunEnd::TimedOut, {}, false, 5'000);
    EXPECT_EQ(out(), "{\"row\":1}\n");
    EXPECT_EQ(err(), "station: Chips 1\n");
    EXPECT_EQ(report.exitStatus(), kExitFailure);
}

// A station with -json: standard output stays one record per line to the
// end, however the station ends; its end and its figures go to standard error.
TEST_F(ConsoleReportTest, AJsonStationPutsOnlyRecordsOnStandardOutput) {
    for (const RunEnd end : {RunEnd::Interrupted, RunEnd::TimedOut}) {
        // Each pass opens fresh temporary files and closes them at its end.
        SetUp();
        ConsoleReport report(out_, err_, false);
        report.setJsonOutput(true);
        report.setStation(true);
        report.beginRun({"COM3"}, "fw.bin", 0, 0);
        report.batchRunning();
        DownloadRecord record;
        report.recordWritten(record, "{\"row\":1}\n");
        report.runEnded(end, {}, false, 9'000);
        report.figuresLine("Chips 1");
        EXPECT_EQ(out(), "{\"row\":1}\n");
        EXPECT_EQ(err(), std::string(end == RunEnd::Interrupted ? "the station was stopped\n"
                                                                : "the run's time limit ended it\n") +
                             "station: Chips 1\n");
        // A station that stops, by interruption or time limit, still exits with success.
        EXPECT_EQ(report.exitStatus(), kExitSuccess);
        TearDown();
    }
    SetUp();  // for the fixture's own TearDown
}

TEST_F(ConsoleReportTest, AStationPrintsALinePerChipAndEndsWithZeroWhenStopped) {
    ConsoleReport report(out_, err_, true);
    report.setStation(true);
    // A time limit of 0 prints as "no time limit".
    report.beginRun({"COM3"}, "fw.bin", 0, 0);
    report.batchRunning();
    DownloadRecord record;
    record.port = "COM3";
    record.csn = "0123456789ab";
    record.result = DownloadResult::Timeout;
    record.message = "数据上报超时";
    record.durationMs = 1'250;
    // In station mode each record written prints its own line from the record's fields, 1,250 ms
    // shown as 1.2 s; the second reuses the record with a new result and CSN.
    report.recordWritten(record, "{}\n");
    record.result = DownloadResult::Success;
    record.csn = "0123456789ac";
    report.recordWritten(record, "{}\n");
    report.runEnded(RunEnd::Interrupted, {}, false, 9'000);
    report.figuresLine("Chips 2");
    EXPECT_EQ(out(),
              "station start: 1 channel(s), image fw.bin, no time limit\n"
              "COM3   CSN 0123456789ab      timeout: 数据上报超时  (1.2 s)\n"
              "COM3   CSN 0123456789ac      success  (1.2 s)\n"
              "the station was stopped\n"
              "station: Chips 2\n");
    // Stopping a station by interruption is its normal end, so the status is success.
    EXPECT_EQ(report.exitStatus(), kExitSuccess);
}

}  // namespace
}  // namespace qv
