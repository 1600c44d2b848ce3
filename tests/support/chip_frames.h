#pragma once
// Frames as a chip sends them, for every test and fuzz target that plays a
// chip: 0xAA, the command, L = payload + 2 (16 bits, little-endian), the
// payload and the CRC-16 over all of it.
#include <cstdint>
#include <vector>

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

Bytes chipFrame(std::uint8_t command, const Bytes& payload);
// The same frame written over `frame`, whose room is kept (a fuzz target
// builds a frame a reply).
void writeChipFrame(Bytes& frame, std::uint8_t command, const Bytes& payload);
// A reply that is only a status byte.
Bytes statusReply(std::uint8_t command, std::uint8_t status);

// The chip's identity (command 0x01).
struct Identity {
    std::uint16_t stage = 0x1111;  // debug stage
    Bytes csn{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::uint16_t debugTiming = 0x0014;  // 20 ms
    std::int16_t cInfo = 1;              // Q8
    std::uint16_t productTiming = 0x0014;
    std::int16_t eInfo = 0;
    std::int16_t appVersion = 0x0100;
};
// Stage, CSN, timing, CInfo, the 16 bytes of the ESN, timing, EInfo and the
// application version.
Bytes identityPayload(const Identity& identity);
Bytes identityFrame(const Identity& identity);

}  // namespace qv::test
