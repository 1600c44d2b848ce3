/*
 * Writes a frame to an open serial port, first logging it as upper-case hex when tracing is on.
 * Frames of the sync pattern's length are never traced.
 */
#include "serial/frame_writer.h"

#include "platform/hex_text.h"
#include "serial/serial_port.h"

#include <algorithm>

namespace qv {

std::string frameSendTraceText(int portNumber, const std::uint8_t* frame, int length) {
    std::string text = "串口[" + std::to_string(portNumber) + "] send:";
    // A negative length is clamped to zero, so the hex part is empty.
    appendHex(text, frame, static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

void writeFrame(SerialPort& port, int portNumber, const std::uint8_t* frame, int length, const FrameTrace& trace) {
    if (!port.isOpen || length <= 0) return;
    // The sync pattern goes out every 10 ms; tracing it would drown the log.
    if (trace.enabled && trace.logLine && length != kSyncPatternLength) {
        trace.logLine(frameSendTraceText(portNumber, frame, length));
    }
    port.write(frame, static_cast<std::size_t>(length));
}

}  // namespace qv
