#pragma once
// printf-style text for the simulator's traces and notes.
#include <cstdio>
#include <string>

namespace qv::sim {

template <typename... Values>
std::string format(const char* pattern, Values... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

}  // namespace qv::sim
