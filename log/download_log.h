#pragma once
// The download log "log/download.log" beside the program. Every part writes to
// it: stamped lines, and raw trace lines without a stamp. Each line, or each
// handler's lines together (LogBatch), is one write call on a file opened for
// appending, so lines from other threads never interleave mid-line, and a
// full disk never leaves a part line (log/line_log.h). Before the log is
// opened, writes go nowhere.
#include "log/line_log.h"

#include <functional>
#include <string>

namespace qv {

class DownloadLog {
public:
    // Creates "<programDir>log" when missing, rolls an existing
    // download.log to download.log.1 (the last session's lines are kept) and
    // starts the file with the line "file log". programDir ends with '/'.
    // False when the file cannot be opened (failure() says why); the log
    // then stays where it was (or nowhere).
    bool openDownloadLog(const std::string& programDir, const LogLimits& limits = {});
    const std::string& path() const { return path_; }
    // Why the last openDownloadLog failed, naming the file; empty after one
    // that worked.
    const std::string& failure() const { return failure_; }

private:
    std::string path_;
    std::string failure_;
};

// `handler` is called on whichever thread was writing each time the log
// stops taking lines (a full disk, say), with the errno, and with 0 each
// time it takes lines again. An empty handler removes it.
void setLogWriteFailureHandler(std::function<void(int error)> handler);

// Opens download.log anew for appending, after a rotator moved it away.
bool reopenDownloadLog();

// The window stamp "[%04d-%02d-%02d %2d:%2d:%02d %03d]\t".
std::string logTimestamp();
// The serial trace's stamp "[%04d-%02d-%02d %02d:%02d:%02d.%03d]\t".
std::string traceTimestamp();
// Stamped-status line: "[%04d-%02d-%02d %02d:%02d:%02d.%03d]\t\t" then the
// formatted text, no line end added.
void logStamped(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Raw trace line: the formatted text as it stands (callers end it with "\n").
void logRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes an already assembled text unchanged, in one write call.
void logWrite(const std::string& text);
// Forces what was written through to the storage device.
void flushDownloadLog();

// While one lives, the lines this thread writes are gathered and reach the
// file in one write when it ends, in their order; a crash loses at most
// them. Each window-thread handler holds one. A batch begun inside another
// (a nested event loop) first writes what the outer one gathered.
class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
};

// A LogBatch's beginning and end for a batch that is not a scope: the
// window thread gathers a whole round of its loop, written before the loop
// waits again. Each begin needs its end on the same thread.
void beginLogBatch();
void endLogBatch();

}  // namespace qv
