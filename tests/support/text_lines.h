#pragma once
// Looking into a log, a records file or a program's output.
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

// The text's lines, without their line ends.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// How many times the text holds `part`, counted without overlaps.
inline int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace qv::test
