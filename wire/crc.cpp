#include "wire/crc.h"

#include <array>

namespace qv {

namespace {

// CRC-16/CCITT-FALSE through tables, eight bytes a step: table k gives what
// a byte does to the CRC when k more bytes follow it, so the eight lookups of
// a step do not wait on each other. Every frame sent and received passes
// through here, a data frame being over a kilobyte.
constexpr int kCrc16Slices = 8;

constexpr std::array<std::array<std::uint16_t, 256>, kCrc16Slices> makeCrc16Tables() {
    std::array<std::array<std::uint16_t, 256>, kCrc16Slices> tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x8000u) ? (c << 1) ^ 0x1021u : (c << 1);
        }
        tables[0][i] = static_cast<std::uint16_t>(c);
    }
    for (int k = 1; k < kCrc16Slices; ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint16_t before = tables[k - 1][i];
            tables[k][i] = static_cast<std::uint16_t>((before << 8) ^ tables[0][before >> 8]);
        }
    }
    return tables;
}

constexpr auto kCrc16Tables = makeCrc16Tables();

}  // namespace

std::uint16_t crc16Update(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
    const auto& t = kCrc16Tables;
    std::size_t i = 0;
    for (; i + kCrc16Slices <= length; i += kCrc16Slices) {
        const std::uint8_t* b = data + i;
        crc = static_cast<std::uint16_t>(t[7][b[0] ^ (crc >> 8)] ^ t[6][b[1] ^ (crc & 0xFF)] ^ t[5][b[2]] ^ t[4][b[3]] ^
                                         t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
    }
    for (; i < length; ++i) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][((crc >> 8) ^ data[i]) & 0xFF]);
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
        crc = (crc << 8) ^ kCrc32Table[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

}  // namespace qv
