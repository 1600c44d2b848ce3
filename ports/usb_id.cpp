/*
 * Parses the "vvvv:pppp" hexadecimal text of a USB id into a UsbId. Surrounding white space is
 * trimmed first; the text is split at the first colon, and both sides must be one to four hex
 * digits.
 */
#include "ports/usb_id.h"

#include <cctype>

namespace qv {

namespace {

// isspace is given an unsigned char, because a negative char value is undefined for it.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Parses one to four hexadecimal digits at text[pos..end).
std::optional<std::uint16_t> parseHex16(const std::string& text, std::size_t pos, std::size_t end) {
    // Empty fields and fields longer than four digits are refused, so the value never exceeds
    // 0xFFFF and the cast at the end loses nothing.
    if (end <= pos || end - pos > 4) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos; i < end; ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<UsbId> parseUsbId(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // Only the first colon splits the text; a second colon falls in the product field and fails
    // the hex parse, so "1:2:3" gives nothing.
    const std::size_t colon = text.find(':', begin);
    if (colon == std::string::npos || colon >= end) return std::nullopt;
    const auto vendor = parseHex16(text, begin, colon);
    const auto product = parseHex16(text, colon + 1, end);
    if (!vendor || !product) return std::nullopt;
    return UsbId{*vendor, *product};
}

}  // namespace qv
