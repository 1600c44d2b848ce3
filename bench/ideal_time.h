#pragma once
// The fastest a download can go on one channel: every byte of the
// conversation, both directions, at the line rate (10 bits a byte on 8N1),
// plus the waits the download itself prescribes. Nothing else: no chip
// turnaround, no host processing, no operating system.
//
// The conversation of an unsigned image on a Q8-series chip with no extra
// files: sync pattern, identity, step 2 and its reply, step 3 and its reply,
// one data packet and its reply per KiB of image, the chip's verify report,
// the step-6 finish frame and its reply.
#include <cstdint>

namespace qv::bench {

constexpr int kSyncPatternBytes = 10;
constexpr int kIdentityFrameBytes = 40;  // L = 36
constexpr int kStep2FrameBytes = 293;    // stage word + 285-byte key block
constexpr int kStep3FrameBytes = 278;    // 272-byte parameter block
constexpr int kStatusFrameBytes = 7;     // a reply or a report: one status byte
constexpr int kFinishFrameBytes = 7;     // step 6, sub-command 3
constexpr int kPacketPayloadBytes = 1024;
constexpr int kPacketOverheadBytes = 6;  // lead, command, L, CRC-16

constexpr int kSyncPeriodMs = 10;              // the first sync pattern goes out one period after the start
constexpr int kFreshRecordRxTimeoutMs = 1000;  // what a channel that never saw a chip assumes

// The wait before a step-2 or step-3 frame: the chip's receive time-out less
// 100 ms, kept within 0 to 100 ms.
constexpr int sendDelayMs(int chipRxTimeoutMs) {
    const int delay = chipRxTimeoutMs - 100;
    return delay < 0 ? 0 : delay > 100 ? 100 : delay;
}

// The receive time-out a chip announces with its timing word: low byte in
// ms, high byte a multiplier (0 counts as 1).
constexpr int chipRxTimeoutMs(std::uint16_t timingWord) {
    const int ms = timingWord & 0xFF;
    const int times = (timingWord >> 8) == 0 ? 1 : timingWord >> 8;
    return ms * times;
}

constexpr std::uint64_t packetCount(std::uint64_t imageBytes) {
    return (imageBytes + kPacketPayloadBytes - 1) / kPacketPayloadBytes;
}

struct IdealTime {
    std::uint64_t hostBytes = 0;  // host to chip
    std::uint64_t chipBytes = 0;  // chip to host
    double wireSeconds = 0;       // all bytes at the line rate
    double waitSeconds = 0;       // sync period and send delays
    double seconds() const { return wireSeconds + waitSeconds; }
};

// A channel whose record is fresh (step-2 delay from 1,000 ms) talking to a
// chip that announces `timingWord`.
constexpr IdealTime idealDownloadTime(std::uint64_t imageBytes, long baud, std::uint16_t timingWord) {
    IdealTime t;
    const std::uint64_t packets = packetCount(imageBytes);
    t.hostBytes = kSyncPatternBytes + kStep2FrameBytes + kStep3FrameBytes + imageBytes +
                  packets * kPacketOverheadBytes + kFinishFrameBytes;
    t.chipBytes = kIdentityFrameBytes + 2 * kStatusFrameBytes + packets * kStatusFrameBytes +
                  kStatusFrameBytes /* verify */ + kStatusFrameBytes /* finish reply */;
    t.wireSeconds = static_cast<double>(t.hostBytes + t.chipBytes) * 10.0 / static_cast<double>(baud);
    const int waitMs = kSyncPeriodMs + sendDelayMs(kFreshRecordRxTimeoutMs) + sendDelayMs(chipRxTimeoutMs(timingWord));
    t.waitSeconds = waitMs / 1000.0;
    return t;
}

}  // namespace qv::bench
