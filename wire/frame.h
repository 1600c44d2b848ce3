#pragma once
// The wire frame: lead byte, command, length L (bytes that follow the length
// field), payload, and a CRC-16 over everything before it, low byte first.
// A frame is L + 4 bytes long.
#include <cstdint>
#include <span>

namespace qv {

constexpr std::uint8_t kToolLead = 0x55;  // frames the tool sends
constexpr std::uint8_t kChipLead = 0xAA;  // frames the chip sends
constexpr std::uint8_t kSyncByte = 0x99;
constexpr int kSyncLength = 10;
constexpr int kFrameHeaderSize = 4;       // lead, command, L
constexpr int kFrameCrcSize = 2;

// Device command codes that may follow a 0xAA lead byte.
bool isDeviceCommand(std::uint8_t command);

// L of a frame (bytes 2 and 3); the frame must hold at least 4 bytes.
int frameLengthField(std::span<const std::uint8_t> frame);

// True when the frame is whole (L + 4 bytes present) and bytes L + 2, L + 3
// hold the CRC-16 of bytes 0 to L + 1.
bool checkFrameCrc(std::span<const std::uint8_t> frame);

// True when the frame comes from the chip and answers `command`.
bool isReplyTo(std::span<const std::uint8_t> frame, int command);

}  // namespace qv
