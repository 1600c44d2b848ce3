#pragma once
// Sending a channel's frame: writeFrame writes the bytes, and sendFrameTimed
// also stamps the send time and restarts the channel's reply watchdog.
// Window thread only.
#include "engine/timer_ids.h"
#include "serial/frame_writer.h"

#include <cstdint>
#include <span>

namespace qv {

class MessageLoop;
class SerialEx;

constexpr std::uint32_t kReplyWatchdogPeriodMs = 100;

inline int replyWatchdogTimerId(int portNumber) { return kReplyWatchdogTimerBase + portNumber; }

// Writes `frame` to the record's port.
void writeFrame(SerialEx& record, int portNumber, std::span<const std::uint8_t> frame, const FrameTrace& trace);

// lastSendTick = low 32 bits of tickCount64(); (re)starts timer 1000 + N with
// 100 ms on `window`; then writeFrame. The watchdog starts even when `frame`
// is empty.
void sendFrameTimed(SerialEx& record, int portNumber, std::span<const std::uint8_t> frame, MessageLoop& window,
                    const FrameTrace& trace);

}  // namespace qv
