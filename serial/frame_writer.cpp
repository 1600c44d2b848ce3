#include "serial/frame_writer.h"

#include "engine/serial_ex.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "serial/hex_text.h"
#include "serial/serial_port.h"

#include <algorithm>

namespace qv {

std::string frameSendTraceText(int portNumber, const std::uint8_t* frame, int length) {
    std::string text = "串口[" + std::to_string(portNumber) + "] send:";
    appendUpperHex(text, frame, length);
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

void writeFrame(SerialEx& record, int portNumber, const FrameTrace& trace) {
    const int length = record.txLength < 0 ? 0 : std::min(record.txLength, kTxSize);
    writeFrame(record.port, portNumber, record.tx.data(), length, trace);
}

void sendFrameTimed(SerialEx& record, int portNumber, MessageLoop& window, const FrameTrace& trace) {
    record.lastSendTick = static_cast<std::uint32_t>(tickCount64());
    window.setTimer(replyWatchdogTimerId(portNumber), kReplyWatchdogPeriodMs);
    writeFrame(record, portNumber, trace);
}

}  // namespace qv
