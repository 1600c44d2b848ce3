/*
 * Checks received frames: whether a byte after the 0xAA lead names a device step, the frame's
 * length field, its trailing CRC-16, and whether it answers a given step.
 */
#include "wire/frame.h"

#include "wire/crc.h"
#include "wire/le_bytes.h"

namespace qv {

// True only for the codes of Command: 0x01 to 0x06 and 0x10.
bool isDeviceCommand(std::uint8_t command) { return (command >= 0x01 && command <= 0x06) || command == 0x10; }

int frameLengthField(std::span<const std::uint8_t> frame) { return getLe16(frame.data() + 2); }

bool checkFrameCrc(std::span<const std::uint8_t> frame) {
    if (frame.size() < kFrameHeaderSize) {
        return false;
    }
    const int length = frameLengthField(frame);
    // L covers at least the check value; a frame cut short has no check value.
    if (length < kFrameCrcSize || static_cast<std::size_t>(length) + kFrameHeaderSize > frame.size()) {
        return false;
    }
    // With L = 6 the frame is 10 bytes: the CRC covers bytes 0 to 7 and is read from bytes 8 and
    // 9.
    const std::size_t covered = static_cast<std::size_t>(length) + 2;
    return crc16(frame.data(), covered) == getLe16(frame.data() + covered);
}

bool isReplyTo(std::span<const std::uint8_t> frame, Command command) {
    // Reads only lead and command, so the length and CRC are not checked here.
    return frame.size() >= 2 && frame[0] == kChipLead && frame[1] == commandCode(command);
}

}  // namespace qv
