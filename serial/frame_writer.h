#pragma once
// Putting frames on the wire, traced when frame tracing is on. Window
// thread only.
#include <cstdint>
#include <functional>
#include <string>

namespace qv {

class SerialPort;

// Frames of the sync pattern's length are never traced.
constexpr int kSyncPatternLength = 10;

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
void writeFrame(SerialPort& port, int portNumber, const std::uint8_t* frame, int length, const FrameTrace& trace);

}  // namespace qv
