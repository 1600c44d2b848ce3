/*
 * Updates CRC-16 and CRC-32 values over a further run of bytes; the caller supplies the starting
 * value and feeds each result into the next call, so a file can be checked piece by piece.
 */
#include "image/crc.h"

#include <array>

namespace qv {

std::uint16_t crc16Update(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
    // Byte-wise form of the CCITT polynomial: no table needed.
    for (std::size_t i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>((crc >> 8) | (crc << 8));
        crc ^= data[i];
        crc ^= static_cast<std::uint16_t>((crc & 0xFF) >> 4);
        crc ^= static_cast<std::uint16_t>(crc << 12);
        crc ^= static_cast<std::uint16_t>((crc & 0xFF) << 5);
    }
    return crc;
}

namespace {

constexpr std::array<std::uint32_t, 256> makeCrc32Table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
        }
        table[i] = c;
    }
    return table;
}

constexpr auto kCrc32Table = makeCrc32Table();

}  // namespace

std::uint32_t crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        // The top byte of the running value, combined with the next data byte, picks the table
        // entry; no reflection and no final XOR are applied here.
        crc = (crc << 8) ^ kCrc32Table[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

}  // namespace qv
