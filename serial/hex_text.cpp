/*
 * Appends two upper-case hex digits per byte to the text.
 */
#include "serial/hex_text.h"

namespace qv {

void appendUpperHex(std::string& text, const std::uint8_t* bytes, int length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (length <= 0) return;
    const std::size_t start = text.size();
    // The text is grown once, then filled in place through a pointer.
    text.resize(start + 2 * static_cast<std::size_t>(length));
    char* out = text.data() + start;
    for (int i = 0; i < length; ++i) {
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0x0F];
    }
}

}  // namespace qv
