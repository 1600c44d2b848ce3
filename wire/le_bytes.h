/*
 * Writes and reads 16- and 32-bit values at a raw byte pointer, low byte first; the caller must
 * make sure 2 or 4 bytes are there.
 */
#pragma once
// Little-endian fields: every multi-byte protocol field is stored low byte first.
#include <cstdint>

namespace qv {

inline void putLe16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void putLe32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// at[1] becomes an int before the shift, so its bits are kept: bytes 0x34, 0x12 give 0x1234.
inline std::uint16_t getLe16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

inline std::uint32_t getLe32(const std::uint8_t* at) {
    // Each byte is widened to 32 bits first, so at[3] << 24 never shifts into an int's sign bit.
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

}  // namespace qv
