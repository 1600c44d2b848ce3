#pragma once
// The wire frame: lead byte, command, length L (bytes that follow the length
// field), payload, and a CRC-16 over everything before it, low byte first.
// A frame is L + 4 bytes long.
#include "log/download_record.h"

#include <cstdint>
#include <span>
#include <string>

namespace qv {

class SerialEx;

constexpr std::uint8_t kToolLead = 0x55;  // frames the tool sends
constexpr std::uint8_t kChipLead = 0xAA;  // frames the chip sends
constexpr std::uint8_t kSyncByte = 0x99;
constexpr int kSyncLength = 10;
constexpr int kFrameHeaderSize = 4;       // lead, command, L

// Device command codes that may follow a 0xAA lead byte.
bool isDeviceCommand(std::uint8_t command);

// L of a frame (bytes 2 and 3); the frame must hold at least 4 bytes.
int frameLengthField(std::span<const std::uint8_t> frame);

// True when the frame is whole (L + 4 bytes present) and bytes L + 2, L + 3
// hold the CRC-16 of bytes 0 to L + 1.
bool checkFrameCrc(std::span<const std::uint8_t> frame);

// True when the frame comes from the chip and answers `command`.
bool isReplyTo(std::span<const std::uint8_t> frame, int command);

// Last step of every framed tool frame: appends the CRC-16 of the first L + 2
// bytes of `draft` at L + 2 (low byte first), copies the L + 4 bytes into the
// channel's tx and sets its txLength. Throws std::runtime_error, leaving the
// channel as it was, when the frame would not fit in `draft` or in tx.
void finishFrame(std::span<std::uint8_t> draft, SerialEx& channel);

// Reads the status byte of a reply (payload byte 0). Status 0: true.
// Status 4 (retransmission): logs "<prefix><stepName>:重传" and returns false.
// Any other status throws DownloadFailure with prefix, step name and the
// status text, and the kind of failure the status means; status 5 uses ":"
// followed by `stepText`, and `stepCode` as its kind.
bool parseStatus(std::span<const std::uint8_t> frame, const std::string& prefix,
                 const std::string& stepName, const std::string& stepText,
                 FailureCode stepCode = FailureCode::Unknown);

}  // namespace qv
