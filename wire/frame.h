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
constexpr int kFrameHeaderSize = 4;  // lead, command, L
constexpr int kFrameCrcSize = 2;

// The command byte: the step a frame belongs to, the same in both
// directions.
enum class Command : std::uint8_t {
    Identity = 0x01,     // the chip's identity, answering the sync pattern
    KeyBlock = 0x02,     // the chip stage and the type-2 block
    Parameters = 0x03,   // the type-3 block
    Data = 0x04,         // an image data packet
    Verify = 0x05,       // the chip's verify report
    ExtraArea = 0x06,    // an extra flash area: header, data or finish
    FinalReport = 0x10,  // the chip's final report
};

constexpr std::uint8_t commandCode(Command command) { return static_cast<std::uint8_t>(command); }

// The sub-command of a step-6 frame (payload byte 0).
enum class ExtraStep : std::uint8_t { Header = 0x01, Data = 0x02, Finish = 0x03 };

// The status byte of a chip's reply (payload byte 0).
enum class Status : std::uint8_t {
    Ok = 0,
    DeviceCrc = 1,  // the chip's CRC check of what it was sent failed
    Length = 2,
    Verification = 3,  // a verification error; the key written, for a key-only chip
    Again = 4,         // send the same frame again
    StepFailed = 5,    // the step's own failure (writing the key, erasing or writing an area)
    StartAddress = 6,
};

// Device command codes that may follow a 0xAA lead byte.
bool isDeviceCommand(std::uint8_t command);

// L of a frame (bytes 2 and 3); the frame must hold at least 4 bytes.
int frameLengthField(std::span<const std::uint8_t> frame);

// True when the frame is whole (L + 4 bytes present) and bytes L + 2, L + 3
// hold the CRC-16 of bytes 0 to L + 1.
bool checkFrameCrc(std::span<const std::uint8_t> frame);

// True when the frame comes from the chip and answers `command`.
bool isReplyTo(std::span<const std::uint8_t> frame, Command command);

}  // namespace qv
