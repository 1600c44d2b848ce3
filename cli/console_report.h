#pragma once
// What an unattended run tells the operator at the terminal: a line when each
// channel ends, a summary when the run ends, and, when standard output is a
// terminal, a live progress line per channel still running. Also decides the
// exit status of the run.
#include "log/download_record.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qv {

// Why a run ended.
enum class RunEnd {
    AllChannelsEnded,  // every channel ended once ("download end!")
    TimedOut,          // the run limit expired ("sys exit by timeout!")
    StartFailed,       // an option, the image, or the start of the batch failed
    Interrupted,       // a signal asked the run to stop
};

// Exit status of a run: every channel succeeded; a channel failed or the run
// was cut short; the run could not start.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitCannotStart = 2;

class ConsoleReport {
public:
    // Results go to `out`, the reason a run could not start and the usage to
    // `err`. `live` draws the progress lines; only for a terminal.
    ConsoleReport(std::FILE* out, std::FILE* err, bool live);

    // Where the run keeps its settings, logs and port table, said first.
    void stationDirectory(const std::string& description);

    // The channels in row order; an empty name is a row without a port.
    // `runLimitMs` 0: a run without a time limit.
    void beginRun(const std::vector<std::string>& portNames, const std::string& imagePath, std::uint32_t runLimitMs,
                  std::uint64_t nowMs);

    // The batch has started: a channel failing from now on had its chance.
    void batchRunning() { running_ = true; }

    // Scripts: the run's records on `out`, one JSON line each, instead of the
    // start line, the result lines and the summary; no live lines.
    void setJsonOutput(bool json);
    // A headless station: chip after chip on every channel until a signal or
    // the time limit. Each chip's line comes from its record (chipLine), the
    // figures every minute (figuresLine); the run ends with the figures. Its
    // exit status is 0 unless it could not start.
    void setStation(bool station);
    // A record written during the run: its JSON line (JSON output) or, at a
    // station, the chip's line. `line` ends with '\n'.
    void recordWritten(const DownloadRecord& record, const std::string& line);
    // The station figures: on `out`, or on `err` with JSON output, so that
    // standard output stays one record per line.
    void figuresLine(const std::string& text);

    // A chip identified itself on the channel and its download began.
    void downloadStarted(int row, const std::string& portName, std::uint64_t nowMs);
    // The channel's progress bar: `position` of `maximum`.
    void progress(int row, int position, int maximum);
    void status(int row, const std::string& text);

    // The channel's one download is over: prints its line.
    void channelEnded(int row, const std::string& portName, const std::string& csn, bool ok, const std::string& detail,
                      std::uint64_t nowMs);

    // Prints the lines of channels cut short and the summary. `reason` is the
    // text shown for a run that could not start; `showUsage` adds the usage.
    void runEnded(RunEnd end, const std::string& reason, bool showUsage, std::uint64_t nowMs);

    // The terminal's width: a live line is cut to fit, since a line that
    // wraps would throw off the redrawing. 0: no limit.
    void setColumns(int columns) { columns_ = columns; }

    // Redraws the live lines when something changed and the last drawing is
    // at least 100 ms old.
    void redrawIfDue(std::uint64_t nowMs);

    int exitStatus() const { return exitStatus_; }
    bool ended() const { return ended_; }

    struct Counts {
        int succeeded = 0, failed = 0, notStarted = 0;
    };
    Counts counts() const;

private:
    enum class Phase { Waiting, Downloading, Succeeded, Failed };
    struct Channel {
        std::string port;
        std::string status;
        Phase phase = Phase::Waiting;
        std::uint64_t startMs = 0;
        int maximum = 0;
        int position = 0;
        bool hadChip = false;  // a chip identified itself on the channel
    };

    Channel* channel(int row);
    std::string liveLine(const Channel& c) const;
    void eraseLive();
    void drawLive(std::uint64_t nowMs);
    void printLine(const std::string& text, std::uint64_t nowMs);
    std::string seconds(std::uint64_t fromMs, std::uint64_t toMs) const;
    // The run's yield and chips per hour, after the summary.
    void printYield(std::uint64_t nowMs);

    std::FILE* out_;
    std::FILE* err_;
    bool live_;
    std::vector<Channel> channels_;
    std::uint64_t runStartMs_ = 0;
    std::uint64_t lastDrawMs_ = 0;
    int drawnLines_ = 0;
    int columns_ = 0;
    bool dirty_ = false;
    bool running_ = false;
    bool json_ = false;
    bool station_ = false;
    int failedWhileStarting_ = 0;
    bool ended_ = false;
    int exitStatus_ = kExitFailure;
};

}  // namespace qv
