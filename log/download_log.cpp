/*
 * Writes the download log through one process-wide LineLog. Each line is written at once or, while
 * a LogBatch is open on the thread, gathered and written in one piece when a batch begins or ends.
 * Timestamps are formatted at most once per millisecond for each thread and kind. Writes made
 * before openDownloadLog succeeds are dropped. A Stopped or Resumed outcome is passed to the
 * handler set by setLogWriteFailureHandler, with 0 standing for a resume.
 */
#include "log/download_log.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/format_text.h"
#include "log/line_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {

// The window stamp, the status stamp and the serial trace's stamp.
enum class Stamp { Window, Status, Trace };
// Indexed by Stamp. The window form pads hour and minute with spaces and puts a space before the
// milliseconds; the status form ends in two tabs.
constexpr const char* kStampFormats[] = {"[%04d-%02d-%02d %2d:%2d:%02d %03d]\t",
                                         "[%04d-%02d-%02d %02d:%02d:%02d.%03d]\t\t",
                                         "[%04d-%02d-%02d %02d:%02d:%02d.%03d]\t"};

bool sameTime(const LocalTime& a, const LocalTime& b) {
    return a.millisecond == b.millisecond && a.second == b.second && a.minute == b.minute && a.hour == b.hour &&
           a.day == b.day && a.month == b.month && a.year == b.year;
}

std::string stamp(Stamp kind) {
    const LocalTime t = localTime();
    // Lines come many to a millisecond: a thread formats each stamp once.
    struct Made {
        bool valid = false;
        LocalTime time{};
        std::string text;
    };
    thread_local Made made[3];
    Made& last = made[static_cast<int>(kind)];
    // Every field down to the millisecond must match, so two lines within one millisecond share
    // one snprintf.
    if (!last.valid || !sameTime(last.time, t)) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, kStampFormats[static_cast<int>(kind)], t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.millisecond);
        last = Made{true, t, buffer};
    }
    return last.text;
}

// The log itself; it says in its own lines when the disk stopped taking them.
// Never destroyed: threads may still write while the process ends.
LineLog& theLog() {
    // The lambdas give the log its line stamp and the two lines it writes after a gap, which name
    // the error and how many lines were lost.
    static LineLog& log = *new LineLog(
        "file log\n", [] { return logTimestamp(); },
        [](const std::string& since, int error, std::uint64_t lostLines) {
            return "{" + since + "download log stopped: " + std::strerror(error) + "}\n{" + logTimestamp() +
                   "download log resumed, " + std::to_string(lostLines) + " line(s) lost}\n";
        });
    return log;
}

// Set once a log file has opened; until then logWrite drops everything.
std::atomic<bool> logOpen{false};

std::mutex failureHandlerLock;
std::function<void(int)> failureHandler;

// Runs the handler under its lock, so setLogWriteFailureHandler cannot replace it during a call.
void report(int error) {
    std::lock_guard<std::mutex> guard(failureHandlerLock);
    if (failureHandler) {
        failureHandler(error);
    }
}

// The lines a LogBatch on this thread gathers.
struct GatheredLines {
    int depth = 0;
    std::string text;
};
thread_local GatheredLines gathered;

void writeNow(const char* data, std::size_t size) {
    switch (theLog().write(std::string_view(data, size))) {
        case LineLog::Outcome::Stopped: report(theLog().lastError()); break;
        case LineLog::Outcome::Resumed: report(0); break;
        default: break;
    }
}

void writeGathered() {
    if (gathered.text.empty()) {
        return;
    }
    writeNow(gathered.text.data(), gathered.text.size());
    gathered.text.clear();
}

}  // namespace

bool DownloadLog::openDownloadLog(const std::string& programDir, const LogLimits& limits) {
    const std::string directory = programDir + "log";
    if (!isDirectory(directory)) {
        createDirectory(directory);  // a failure shows when the file is opened
    }
    path_ = directory + "/download.log";
    writeGathered();  // the lines written so far belong to the log being replaced
    theLog().setLimits(limits);
    if (const int error = theLog().open(path_); error != 0) {
        failure_ = "cannot open the download log " + path_ + ": " + std::strerror(error);
        return false;
    }
    failure_.clear();
    logOpen = true;
    return true;
}

bool reopenDownloadLog() {
    writeGathered();
    return theLog().reopen() == 0;
}

std::string logTimestamp() { return stamp(Stamp::Window); }

std::string traceTimestamp() { return stamp(Stamp::Trace); }

void logStamped(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = stamp(Stamp::Status);
    line += formatTextV(format, args);
    va_end(args);
    logWrite(line);
}

void logRaw(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = formatTextV(format, args);
    va_end(args);
    logWrite(line);
}

void logWrite(const std::string& text) {
    if (!logOpen.load()) {
        return;  // lines written before the log is open go nowhere
    }
    // Inside a batch, text only accumulates in this thread's buffer.
    if (gathered.depth > 0) {
        gathered.text += text;
        return;
    }
    writeNow(text.data(), text.size());
}

LogBatch::LogBatch() { beginLogBatch(); }

LogBatch::~LogBatch() { endLogBatch(); }

void beginLogBatch() {
    // Lines gathered by an outer batch are written before a nested one starts, so each batch's
    // lines reach the log together.
    writeGathered();
    ++gathered.depth;
}

void endLogBatch() {
    // Writing before decrementing means the outermost end leaves nothing gathered.
    writeGathered();
    --gathered.depth;
}

void setLogWriteFailureHandler(std::function<void(int error)> handler) {
    std::lock_guard<std::mutex> guard(failureHandlerLock);
    failureHandler = std::move(handler);
}

void flushDownloadLog() {
    writeGathered();
    // Gathered lines are written first, so the sync covers them.
    theLog().sync();
}

}  // namespace qv
