#include "engine/send_frame.h"

#include "engine/serial_ex.h"
#include "platform/clock.h"
#include "platform/message_loop.h"

#include <algorithm>

namespace qv {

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
