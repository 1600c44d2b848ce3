/*
 * Writes each byte as two hex digits, high nibble first, in the chosen case; hexText builds a
 * fresh string through appendHex.
 */
#include "platform/hex_text.h"

namespace qv {

void appendHex(std::string& text, const std::uint8_t* bytes, std::size_t count, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const std::size_t start = text.size();
    // The text grows once, then the digits are written in place; byte 0x3C gives '3' then 'C'.
    text.resize(start + 2 * count);
    char* out = text.data() + start;
    for (std::size_t i = 0; i < count; ++i) {
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 0x0F];
    }
}

std::string hexText(const std::uint8_t* bytes, std::size_t count, HexCase letters) {
    std::string text;
    appendHex(text, bytes, count, letters);
    return text;
}

}  // namespace qv
