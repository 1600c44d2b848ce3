#pragma once
// The channel record: one per channel row, holding the channel's port and the
// whole protocol state of the chip now on it.
#include "serial/serial_port.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace qv {

class BaseFileFormatInterface;
class MessageLoop;

constexpr int kFrameBufferSize = 655'500;
constexpr int kTxSize = 1'100;

// The frame buffer is a mapping of fresh zero pages: a record costs memory
// only for the pages its frames reach, not 640 KiB per channel.
struct FreeFrameBuffer {
    void operator()(std::uint8_t* bytes) const;
};
using FrameBuffer = std::unique_ptr<std::uint8_t[], FreeFrameBuffer>;

// Protocol state words: bits 8..15 the device command expected next, bits
// 0..7 the step-6 sub-step; 0 is idle or failed.
enum : int {
    kStateIdle = 0,
    kStateSync = 0x0100,
    kStateStep2 = 0x0200,
    kStateStep3 = 0x0300,
    kStateData = 0x0400,
    kStateVerify = 0x0500,
    kStateExtraHeader = 0x0601,
    kStateExtraData = 0x0602,
    kStateExtraFinish = 0x0603,
    kStateFinalReport = 0x1000,
};

// The device command a state word waits for (bits 8..15).
constexpr int stepOfState(int state) { return (state >> 8) & 0xFF; }

// The download attempt now on a channel, as far as its record needs it. In
// window mode an attempt opens when a chip identifies itself; a command-line
// channel's one attempt opens when it starts waiting for its chip.
struct DownloadAttempt {
    bool open = false;
    bool identityReceived = false;
    std::int64_t startedUnixMs = 0;
    std::uint64_t startTick = 0;
    std::int64_t bytesSent = 0;   // image bytes in data packets, each packet once
    int packets = 0;              // data packets sent, each once
    int retransmissions = 0;      // frames the chip asked for again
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
    int state = kStateIdle;
    bool isUsb = false;
    bool secondDownloadPending = false;
    bool finished = false;
    bool active = true;
    int chipRxTimeoutMs = 1000;
    SerialPort port;
    bool awaitingHandshake = true;
    std::string csn;
    FrameBuffer frame;  // kFrameBufferSize bytes, zeroed
    int frameLength = 0;
    bool eraseAll = false;
    int extraIndex = 0;
    int extraStep = 0;
    int extraTotal = 0;
    int extraSent = 0;
    int packetNumber = 1;
    int txLength = 0;
    std::array<std::uint8_t, kTxSize> tx{};
    bool awaitingFinalReport = false;
    int cInfo = 0;
    int chipStage = 0;
    std::string imageType;
    // More of the identity, for the record: ESN (32 lowercase hex digits)
    // and the App version word.
    std::string esn;
    int appVersion = 0;
    DownloadAttempt attempt;
    // The image object built at this chip's identity: the chip is downloaded
    // from it whatever other chips identify themselves meanwhile.
    std::shared_ptr<BaseFileFormatInterface> image;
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
    MessageLoop* window = nullptr;  // target of the progress message 0x6BC
    std::string imagePath;
};

}  // namespace qv
