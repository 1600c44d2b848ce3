/*
 * Formats printf-style text, first into a 256-byte stack buffer and, only when the result does not
 * fit, a second time into a string of the exact size; an error or empty output gives an empty
 * text.
 */
#include "platform/format_text.h"

#include <cstdio>

namespace qv {

std::string formatTextV(const char* format, va_list args) {
    // Most texts are log lines that fit the first try: one formatting pass.
    char shortText[256];
    // vsnprintf consumes its va_list, so the second pass needs its own copy, ended on every path.
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(shortText, sizeof shortText, format, args);
    std::string text;
    if (needed > 0 && static_cast<std::size_t>(needed) < sizeof shortText) {
        text.assign(shortText, static_cast<std::size_t>(needed));
    } else if (needed > 0) {
        text.resize(static_cast<std::size_t>(needed));
        // The size plus one leaves room for the terminating NUL that std::string keeps past its
        // end.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatTextV(format, args);
    va_end(args);
    return text;
}

}  // namespace qv
