#pragma once
// Putting frames on the wire: writeFrame writes a channel's `tx`, and
// sendFrameTimed also stamps the send time and restarts the channel's reply
// watchdog. Window thread only.
#include <cstdint>
#include <functional>
#include <string>

namespace qv {

class MessageLoop;
class SerialEx;
class SerialPort;

constexpr int kReplyWatchdogTimerBase = 1000;
constexpr std::uint32_t kReplyWatchdogPeriodMs = 100;
// Frames of the sync pattern's length are never traced.
constexpr int kSyncPatternLength = 10;

inline int replyWatchdogTimerId(int portNumber) { return kReplyWatchdogTimerBase + portNumber; }

// The frame trace switch (the `debug` setting or the -d option) and the
// window's log line writer that receives "串口[%d] send:%s" lines.
struct FrameTrace {
    bool enabled = false;
    std::function<void(const std::string&)> logLine;
};

// "串口[<portNumber>] send:<hex>" with two upper-case hex digits per byte.
std::string frameSendTraceText(int portNumber, const std::uint8_t* frame, int length);

// Writes `length` bytes of `frame` to the port; nothing when the port is
// closed or `length` is 0. With tracing on, frames whose length is not 10 are
// logged first.
void writeFrame(SerialPort& port, int portNumber, const std::uint8_t* frame, int length,
                const FrameTrace& trace);
// Writes the record's `tx` (`txLength` bytes) to its port.
void writeFrame(SerialEx& record, int portNumber, const FrameTrace& trace);

// lastSendTick = low 32 bits of tickCount64(); (re)starts timer 1000 + N with
// 100 ms on `window`; then writeFrame. The watchdog starts even when
// `txLength` is 0.
void sendFrameTimed(SerialEx& record, int portNumber, MessageLoop& window, const FrameTrace& trace);

}  // namespace qv
