#pragma once
// The serial trace file log/serial.log beside the program: time-stamped
// progress lines of the ports and of the serial I/O thread. Opened by the
// first successful openSerialTrace of the process (the last session's file
// rolled to serial.log.1) and kept open until the process ends. Each line, or
// each SerialTraceBatch's lines together, is one write call, so lines from
// several threads stay whole (log/line_log.h).
#include "log/line_log.h"

#include <string>

namespace qv {

// "<programDirectory()>log/serial.log".
std::string serialTracePath();

// The size cap and the rolled files kept; set before the file is opened.
void setSerialTraceLimits(const LogLimits& limits);
// Opens serial.log anew for appending, after a rotator moved it away.
bool reopenSerialTrace();

// Opens the trace file unless one is already open in this process. Logs "创建serial.log成功.\n" or
// "创建serial.log失败.\n" to the download log. Creates the log directory when it is missing. Any thread.
void openSerialTrace(const std::string& path);
bool serialTraceOpened();

// One trace line: "[%04d-%02d-%02d %02d:%02d:%02d.%03d]\t" from the local
// time, then the formatted message (callers end it with "\n"). Without an
// open trace file, logs "serial.log未创建\n" to the download log instead.
void serialTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While one lives, the trace lines this thread writes are gathered and
// written in one call, in their order, when it ends. The serial I/O thread
// holds one for each turn.
class SerialTraceBatch {
public:
    SerialTraceBatch();
    ~SerialTraceBatch();
    SerialTraceBatch(const SerialTraceBatch&) = delete;
    SerialTraceBatch& operator=(const SerialTraceBatch&) = delete;
};

}  // namespace qv
