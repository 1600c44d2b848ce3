#include "serial/serial_trace.h"

#include "log/download_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/format_text.h"

#include <atomic>
#include <cstdarg>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace qv {
namespace {

std::mutex openLock;
// Set once, never closed: the file stays open for the life of the process.
std::atomic<int> traceFd{-1};

// The lines a SerialTraceBatch on this thread gathers.
struct GatheredLines {
    int depth = 0;
    std::string text;
};
thread_local GatheredLines gathered;

void writeGathered() {
    const int fd = traceFd.load();
    if (fd >= 0 && !gathered.text.empty()) {
        const ssize_t written = ::write(fd, gathered.text.data(), gathered.text.size());
        (void)written;  // trace lines that cannot be written are not worth failing for
    }
    gathered.text.clear();
}

}  // namespace

std::string serialTracePath() { return programDirectory() + "log/serial.log"; }

void openSerialTrace(const std::string& path) {
    std::lock_guard<std::mutex> guard(openLock);
    if (traceFd.load() >= 0) return;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) {
        const std::string directory = path.substr(0, slash);
        if (!directory.empty() && !isDirectory(directory)) createDirectory(directory);
    }
    // O_APPEND: lines written by several threads each land whole at the end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        logStamped("%s", "创建serial.log失败.\n");
        return;
    }
    traceFd.store(fd);
    logStamped("%s", "创建serial.log成功.\n");
}

bool serialTraceOpened() { return traceFd.load() >= 0; }

void serialTrace(const char* format, ...) {
    const int fd = traceFd.load();
    if (fd < 0) {
        logStamped("%s", "serial.log未创建\n");
        return;
    }
    const LocalTime t = localTime();
    std::string line = formatText("[%04d-%02d-%02d %02d:%02d:%02d.%03d]\t", t.year, t.month, t.day, t.hour, t.minute,
                                  t.second, t.millisecond);
    va_list arguments;
    va_start(arguments, format);
    line += formatTextV(format, arguments);
    va_end(arguments);
    if (gathered.depth > 0) {
        gathered.text += line;
        return;
    }
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;  // a trace line that cannot be written is not worth failing for
}

SerialTraceBatch::SerialTraceBatch() {
    writeGathered();
    ++gathered.depth;
}

SerialTraceBatch::~SerialTraceBatch() {
    writeGathered();
    --gathered.depth;
}

}  // namespace qv
