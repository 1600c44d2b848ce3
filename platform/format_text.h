#pragma once
// printf-style formatting into a text, for log lines, UI texts and failure
// messages.
#include <cstdarg>
#include <string>

namespace qv {

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with the arguments already gathered; `args` is used up.
std::string formatTextV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace qv
