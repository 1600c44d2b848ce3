#pragma once
// The two check values of the protocol and the images.
#include <cstddef>
#include <cstdint>

namespace qv {

// CRC-16/CCITT-FALSE: poly 0x1021, init 0xFFFF, no reflection, no final XOR.
constexpr std::uint16_t kCrc16Init = 0xFFFF;
std::uint16_t crc16Update(std::uint16_t crc, const std::uint8_t* data, std::size_t length);
inline std::uint16_t crc16(const std::uint8_t* data, std::size_t length) {
    return crc16Update(kCrc16Init, data, length);
}

// CRC-32/MPEG-2: poly 0x04C11DB7, init 0xFFFFFFFF, no reflection, no final XOR.
constexpr std::uint32_t kCrc32Init = 0xFFFFFFFF;
std::uint32_t crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t length);
inline std::uint32_t crc32Mpeg2(const std::uint8_t* data, std::size_t length) {
    return crc32Update(kCrc32Init, data, length);
}

}  // namespace qv
