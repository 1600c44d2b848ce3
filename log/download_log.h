#pragma once
// The download log "log/download.log" beside the program. Every part writes to
// it: stamped lines, and raw trace lines without a stamp. Each line, or each
// handler's lines together (LogBatch), is one write call on a file opened for
// appending, so lines from other threads never interleave mid-line. Before
// the log is opened, writes go nowhere.
#include <functional>
#include <string>

namespace qv {

class DownloadLog {
public:
    // Creates "<programDir>log" when missing, truncates download.log and
    // writes its first line "file log". programDir ends with '/'. False when
    // the file cannot be opened (failure() says why); the log then stays
    // where it was (or nowhere).
    bool openDownloadLog(const std::string& programDir);
    const std::string& path() const { return path_; }
    // Why the last openDownloadLog failed, naming the file; empty after one
    // that worked.
    const std::string& failure() const { return failure_; }

private:
    std::string path_;
    std::string failure_;
};

// `handler` is called once, on whichever thread was writing, when a write to
// the open log fails (a full disk, say), with the errno; again only after the
// log is opened anew. An empty handler removes it.
void setLogWriteFailureHandler(std::function<void(int error)> handler);

// The window stamp "[%04d-%02d-%02d %2d:%2d:%02d %03d]\t".
std::string logTimestamp();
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

}  // namespace qv
