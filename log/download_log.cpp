#include "log/download_log.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/format_text.h"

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

// The log's descriptor; -1 until it is opened. Reopening replaces the file
// behind the same descriptor number, so a writer on another thread never
// writes to a descriptor that was closed under it.
std::atomic<int> logFd{-1};

std::mutex failureHandlerLock;
std::function<void(int)> failureHandler;
std::atomic<bool> failureReported{false};

void reportWriteFailure(int error) {
    if (failureReported.exchange(true)) {
        return;
    }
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

void writeNow(const char* data, std::size_t left) {
    const int fd = logFd.load();
    if (fd < 0) {
        return;
    }
    // One call writes the text; the loop only finishes a write that a full
    // disk or a signal cut short.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            reportWriteFailure(written < 0 ? errno : ENOSPC);
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void writeGathered() {
    if (gathered.text.empty()) {
        return;
    }
    writeNow(gathered.text.data(), gathered.text.size());
    gathered.text.clear();
}

std::string stamp(const char* format) {
    const LocalTime t = localTime();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, t.year, t.month, t.day, t.hour, t.minute, t.second,
                  t.millisecond);
    return buffer;
}

}  // namespace

bool DownloadLog::openDownloadLog(const std::string& programDir) {
    const std::string directory = programDir + "log";
    if (!isDirectory(directory)) {
        createDirectory(directory);  // a failure shows when the file is opened
    }
    path_ = directory + "/download.log";
    writeGathered();  // the lines written so far belong to the log being replaced
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        failure_ = "cannot open the download log " + path_ + ": " + std::strerror(errno);
        return false;
    }
    failure_.clear();
    failureReported = false;
    int expected = -1;
    if (!logFd.compare_exchange_strong(expected, fd)) {
        ::dup3(fd, expected, O_CLOEXEC);
        ::close(fd);
    }
    logWrite("file log\n");
    return true;
}

std::string logTimestamp() {
    return stamp("[%04d-%02d-%02d %2d:%2d:%02d %03d]\t");
}

void logStamped(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = stamp("[%04d-%02d-%02d %02d:%02d:%02d.%03d]\t\t");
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
    if (logFd.load() < 0) {
        return;  // lines written before the log is open go nowhere
    }
    if (gathered.depth > 0) {
        gathered.text += text;
        return;
    }
    writeNow(text.data(), text.size());
}

LogBatch::LogBatch() {
    writeGathered();
    ++gathered.depth;
}

LogBatch::~LogBatch() {
    writeGathered();
    --gathered.depth;
}

void setLogWriteFailureHandler(std::function<void(int error)> handler) {
    std::lock_guard<std::mutex> guard(failureHandlerLock);
    failureHandler = std::move(handler);
}

void flushDownloadLog() {
    writeGathered();
    const int fd = logFd.load();
    if (fd >= 0) {
        ::fsync(fd);
    }
}

}  // namespace qv
