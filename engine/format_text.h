#pragma once
// printf-style formatting into a text, for log lines and failure messages.
#include <string>

namespace qv {

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qv
