#pragma once
// The channel record: one per channel row, holding the channel's port, the
// frame last received and the protocol session of the chip now on it.
#include "engine/channel_session.h"
#include "serial/serial_port.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace qv {

class BaseFileFormatInterface;

constexpr int kFrameBufferSize = 655'500;

// The frame buffer is a mapping of fresh zero pages: a record costs memory
// only for the pages its frames reach, not 640 KiB per channel.
struct FreeFrameBuffer {
    void operator()(std::uint8_t* bytes) const;
};
using FrameBuffer = std::unique_ptr<std::uint8_t[], FreeFrameBuffer>;

// The download attempt now on a channel, as far as its record needs it. In
// window mode an attempt opens when a chip identifies itself; a command-line
// channel's one attempt opens when it starts waiting for its chip.
struct DownloadAttempt {
    bool open = false;
    bool identityReceived = false;
    std::int64_t startedUnixMs = 0;
    std::uint64_t startTick = 0;
    std::int64_t bytesSent = 0;     // image bytes in data packets, each packet once
    int packets = 0;                // data packets sent, each once
    int retransmissions = 0;        // frames the chip asked for again
    bool imageDataStarted = false;  // the image's data are this attempt's to send
};

// Constructing a record opens the serial trace file log/serial.log beside
// the program, once per process. Only the window thread touches a record;
// the serial I/O thread fills only the port's ring.
class SerialEx {
public:
    SerialEx();
    SerialEx(const SerialEx&) = delete;
    SerialEx& operator=(const SerialEx&) = delete;

    std::uint32_t lastSendTick = 0;
    std::string lastCsn;
    int channelIndex = 0;
    bool isUsb = false;
    bool finished = false;
    bool active = true;
    SerialPort port;
    FrameBuffer frame;  // kFrameBufferSize bytes, zeroed
    int frameLength = 0;
    DownloadAttempt attempt;
    // The protocol of the chip now on the channel.
    ChannelSession session;
    // Tick count at which this channel's current download started.
    std::uint64_t downloadStartTick = 0;
    // The COM number the channel's timers run under: that of the port opened
    // for it last. Closing the port keeps it, so Stop can still kill them.
    int timerPortNumber = 0;
};

// The chip frame last moved into the record.
inline std::span<const std::uint8_t> receivedFrame(const SerialEx& record) {
    return {record.frame.get(), static_cast<std::size_t>(record.frameLength > 0 ? record.frameLength : 0)};
}

// The engine context shared by all channels.
struct DownloadEngine {
    std::shared_ptr<BaseFileFormatInterface> image;
    int cInfo = 0;
    int chipStage = 0;
    std::mutex packetLock;
    std::string imagePath;
};

}  // namespace qv
