/*
 * Implements the channel send paths. writeFrame hands the span's pointer and size to the port
 * writer. sendFrameTimed stores the low 32 bits of the tick, restarts the channel's reply
 * watchdog, and only then writes.
 */
#include "engine/send_frame.h"

#include "engine/serial_ex.h"
#include "platform/clock.h"
#include "platform/message_loop.h"

namespace qv {

void writeFrame(SerialEx& record, int portNumber, std::span<const std::uint8_t> frame, const FrameTrace& trace) {
    writeFrame(record.port, portNumber, frame.data(), static_cast<int>(frame.size()), trace);
}

void sendFrameTimed(SerialEx& record, int portNumber, std::span<const std::uint8_t> frame, MessageLoop& window,
                    const FrameTrace& trace) {
    record.lastSendTick = static_cast<std::uint32_t>(tickCount64());
    window.setTimer(replyWatchdogTimerId(portNumber), kReplyWatchdogPeriodMs);
    writeFrame(record, portNumber, frame, trace);
}

}  // namespace qv
