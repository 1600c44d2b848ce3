#pragma once
// Bytes as hex text, two digits a byte, no separators: upper case for frame
// traces and digests in the log, lower case for the chip's serial numbers
// and the records.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

enum class HexCase { Upper, Lower };

void appendHex(std::string& text, const std::uint8_t* bytes, std::size_t count, HexCase letters = HexCase::Upper);
std::string hexText(const std::uint8_t* bytes, std::size_t count, HexCase letters = HexCase::Upper);

}  // namespace qv
