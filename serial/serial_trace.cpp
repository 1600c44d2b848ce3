#include "serial/serial_trace.h"

#include "log/download_log.h"
#include "log/line_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/format_text.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace qv {
namespace {

std::string traceStamp() { return traceTimestamp(); }

std::mutex openLock;
// Opened once, never closed or destroyed: the file stays open for the life
// of the process, and the I/O thread may still write while it ends.
LineLog& traceLog() {
    static LineLog& log =
        *new LineLog("", traceStamp, [](const std::string& since, int error, std::uint64_t lostLines) {
            return since + "serial.log stopped: " + std::strerror(error) + "\n" + traceStamp() +
                   "serial.log resumed, " + std::to_string(lostLines) + " line(s) lost\n";
        });
    return log;
}
std::atomic<bool> traceOpen{false};

// The lines a SerialTraceBatch on this thread gathers.
struct GatheredLines {
    int depth = 0;
    std::string text;
};
thread_local GatheredLines gathered;

void writeGathered() {
    if (traceOpen.load() && !gathered.text.empty()) {
        traceLog().write(gathered.text);  // a stop is said in the file once it takes lines again
    }
    gathered.text.clear();
}

}  // namespace

std::string serialTracePath() { return programDirectory() + "log/serial.log"; }

void setSerialTraceLimits(const LogLimits& limits) { traceLog().setLimits(limits); }

bool reopenSerialTrace() { return traceOpen.load() && traceLog().reopen() == 0; }

void openSerialTrace(const std::string& path) {
    std::lock_guard<std::mutex> guard(openLock);
    if (traceOpen.load()) return;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) {
        const std::string directory = path.substr(0, slash);
        if (!directory.empty() && !isDirectory(directory)) createDirectory(directory);
    }
    // The last session's trace is rolled to serial.log.1, not truncated.
    if (traceLog().open(path) != 0) {
        logStamped("%s", "创建serial.log失败.\n");
        return;
    }
    traceOpen.store(true);
    logStamped("%s", "创建serial.log成功.\n");
}

bool serialTraceOpened() { return traceOpen.load(); }

void serialTrace(const char* format, ...) {
    if (!traceOpen.load()) {
        logStamped("%s", "serial.log未创建\n");
        return;
    }
    std::string line = traceStamp();
    va_list arguments;
    va_start(arguments, format);
    line += formatTextV(format, arguments);
    va_end(arguments);
    if (gathered.depth > 0) {
        gathered.text += line;
        return;
    }
    traceLog().write(line);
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
