#pragma once
// Upper-case hex of bytes, two digits each, no separators.
#include <cstdint>
#include <string>

namespace qv {

void appendUpperHex(std::string& text, const std::uint8_t* bytes, int length);

}  // namespace qv
