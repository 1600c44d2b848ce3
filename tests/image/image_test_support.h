#pragma once
// Byte patterns and Intel HEX lines for the image tests, with the shared
// scratch directory and whole-file reads and writes.
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

// Bytes that differ from packet to packet and from their neighbours.
inline Bytes patternBytes(std::size_t count, std::uint32_t seed = 1) {
    Bytes bytes(count);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

// One Intel HEX record line, without its line end, checksum included.
inline std::string hexRecord(std::uint8_t type, std::uint16_t address, const Bytes& data) {
    Bytes bytes = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                   static_cast<std::uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (auto b : bytes) {
        sum = static_cast<std::uint8_t>(sum + b);
    }
    bytes.push_back(static_cast<std::uint8_t>(0x100 - sum));
    std::string line = ":";
    char digits[3];
    for (auto b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line;
}

inline std::string linearAddressRecord(std::uint16_t upper) {
    return hexRecord(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}

inline std::string segmentAddressRecord(std::uint16_t segment) {
    return hexRecord(0x02, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}

inline std::string endRecord() { return hexRecord(0x01, 0, {}); }

// A HEX file holding `data` at `address` in records of 16 bytes, CR LF ends.
inline std::string hexFileOf(std::uint32_t address, const Bytes& data) {
    std::string text;
    std::uint32_t upper = 0xFFFFFFFF;
    for (std::size_t done = 0; done < data.size();) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        if ((at >> 16) != upper) {
            upper = at >> 16;
            text += linearAddressRecord(static_cast<std::uint16_t>(upper)) + "\r\n";
        }
        std::size_t n = std::min<std::size_t>(16, data.size() - done);
        n = std::min<std::size_t>(n, 0x10000 - (at & 0xFFFF));
        text += hexRecord(0x00, static_cast<std::uint16_t>(at & 0xFFFF),
                          Bytes(data.begin() + static_cast<std::ptrdiff_t>(done),
                                data.begin() + static_cast<std::ptrdiff_t>(done + n))) +
                "\r\n";
        done += n;
    }
    return text + endRecord() + "\r\n";
}

}  // namespace qv::test
