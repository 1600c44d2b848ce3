/*
 * Reads and edits INI text by scanning the whole file on every call: splitLines cuts it into
 * lines, parseLine classifies each and records a value's absolute offsets, and findKey walks them
 * to find a key or where to insert one. getProfileString slices the value out by those offsets.
 * writeProfileStrings checks every entry first, edits an in-memory copy one entry at a time, and
 * hands the result to replaceFileText.
 */
#include "platform/ini_profile.h"

#include "platform/file_replace.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr std::string_view kBlanks = " \t\r\f\v";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// All-blank text gives an empty view; otherwise the span from the first to the last non-blank, so
// "  a b " gives "a b".
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// One line of the file: [begin, contentEnd) is its text, [contentEnd, end)
// its line end (LF, CRLF, or nothing on an unterminated last line).
struct Line {
    std::size_t begin;
    std::size_t contentEnd;
    std::size_t end;
};

// Each line ends after its LF, and a CR just before that LF is left out of the content: "a\r\nb"
// gives {0,1,3} and {3,4,4}. Empty text gives no lines, and no line is ever empty.
std::vector<Line> splitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto newline = text.find('\n', begin);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::size_t contentEnd = newline == std::string_view::npos ? end : newline;
        if (contentEnd > begin && text[contentEnd - 1] == '\r') --contentEnd;
        lines.push_back({begin, contentEnd, end});
        begin = end;
    }
    return lines;
}

enum class LineKind { Other, Section, Value };

struct ParsedLine {
    LineKind kind = LineKind::Other;
    std::string_view name;       // section name or key
    std::size_t valueBegin = 0;  // offsets in the file of a value line's value
    std::size_t valueEnd = 0;
};

// The byte order mark is skipped only on the line at offset 0. Section and comment tests use the
// trimmed text, but '=' is searched in the untrimmed content so offsets derived from it stay
// relative to begin.
ParsedLine parseLine(std::string_view text, const Line& line) {
    std::size_t begin = line.begin;
    if (begin == 0 && text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        begin = kByteOrderMark.size();
    }
    const std::string_view content = text.substr(begin, line.contentEnd - begin);
    const std::string_view trimmed = trim(content);
    ParsedLine parsed;
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') return parsed;
    if (trimmed.front() == '[') {
        // A '[' line without ']' counts as Other; text after ']' is ignored, so "[ Main ] x" names
        // section "Main".
        const auto close = trimmed.find(']');
        if (close != std::string_view::npos) {
            parsed.kind = LineKind::Section;
            parsed.name = trim(trimmed.substr(1, close - 1));
        }
        return parsed;
    }
    // The key ends at the first '=', so a value may itself contain '='.
    const auto equals = content.find('=');
    if (equals == std::string_view::npos) return parsed;
    const std::string_view key = trim(content.substr(0, equals));
    if (key.empty()) return parsed;
    const std::string_view rest = content.substr(equals + 1);
    const std::string_view value = trim(rest);
    parsed.kind = LineKind::Value;
    parsed.name = key;
    // Offsets are absolute in the file. For "k = " at offset 10: equals is 2, restBegin 13, rest
    // is one blank, and an empty value gives valueBegin = valueEnd = 14, the point where a write
    // puts a new value.
    const std::size_t restBegin = begin + equals + 1;
    parsed.valueBegin =
        value.empty() ? restBegin + rest.size() : restBegin + static_cast<std::size_t>(value.data() - rest.data());
    parsed.valueEnd = parsed.valueBegin + value.size();
    return parsed;
}

// Where a key stands in the file's text.
struct KeyPlace {
    bool sectionFound = false;
    std::optional<ParsedLine> value;  // the key's value line, when present
    std::size_t insertAt = 0;         // end of the section's last value line or header
    bool insertNeedsLineEnd = false;  // that line is the unterminated last line
};

// Every section of the given name is searched, so a key under a repeated header is still found,
// but insertAt follows only the first occurrence: its header end, then the end of each value line
// in it. The first matching key ends the scan.
KeyPlace findKey(std::string_view text, std::string_view section, std::string_view key) {
    KeyPlace place;
    bool inSection = false;
    bool inFirstOccurrence = false;
    for (const Line& line : splitLines(text)) {
        const ParsedLine parsed = parseLine(text, line);
        if (parsed.kind == LineKind::Section) {
            inSection = equalsIgnoringAsciiCase(parsed.name, section);
            inFirstOccurrence = inSection && !place.sectionFound;
            if (inFirstOccurrence) {
                place.sectionFound = true;
                place.insertAt = line.end;
                // A header on an unterminated last line needs a line end before anything is
                // inserted after it.
                place.insertNeedsLineEnd = text[line.end - 1] != '\n';
            }
            continue;
        }
        if (!inSection || parsed.kind != LineKind::Value) continue;
        if (equalsIgnoringAsciiCase(parsed.name, key)) {
            place.value = parsed;
            return place;
        }
        if (inFirstOccurrence) {
            place.insertAt = line.end;
            place.insertNeedsLineEnd = text[line.end - 1] != '\n';
        }
    }
    return place;
}

// Only one pair of matching quotes is removed: "x" in double quotes gives x, while 'x" stays
// whole.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

// The whole file; nullopt with errno set when it cannot be read, an empty
// text with `exists` false when there is none.
std::optional<std::string> readWholeFile(const std::string& path, bool& exists) {
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file reads as empty text with exists false; any other open failure is an
        // error.
        if (errno == ENOENT) return std::string();
        return std::nullopt;
    }
    exists = true;
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close may change errno, so the read failure's errno is restored for the caller.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

ProfileValueTooLong::ProfileValueTooLong(const std::string& key, const std::string& path)
    : std::runtime_error("the value of " + key + " in " + path + " is longer than " + std::to_string(kProfileValueMax) +
                         " bytes"),
      key_(key) {}

std::string getProfileString(const std::string& section, const std::string& key, const std::string& defaultValue,
                             const std::string& path) {
    bool exists = false;
    const std::optional<std::string> text = readWholeFile(path, exists);
    // A file that cannot be read yields the default, as a missing one does.
    if (!text || !exists) return defaultValue;
    const KeyPlace place = findKey(*text, trim(section), trim(key));
    if (!place.value) return defaultValue;
    const std::string_view value =
        std::string_view(*text).substr(place.value->valueBegin, place.value->valueEnd - place.value->valueBegin);
    std::string whole = unquote(value);
    // The limit applies after unquoting, and an over-long value throws rather than being returned
    // cut.
    if (whole.size() > kProfileValueMax) throw ProfileValueTooLong(std::string(trim(key)), path);
    return whole;
}

std::string profileEntryProblem(const std::string& section, const std::string& key, const std::string& value) {
    const std::string_view sectionName = trim(section);
    const std::string_view keyName = trim(key);
    if (sectionName.empty() || hasLineBreak(section) || sectionName.find(']') != std::string_view::npos) {
        return "the section name [" + section + "] cannot be stored";
    }
    // A key starting with '[', ';' or '#' would read back as a section or a comment.
    if (keyName.empty() || hasLineBreak(key) || keyName.find('=') != std::string_view::npos || keyName.front() == '[' ||
        keyName.front() == ';' || keyName.front() == '#') {
        return "the key name \"" + key + "\" cannot be stored";
    }
    if (hasLineBreak(value)) return "the value of " + key + " holds a line break";
    if (value.size() > kProfileValueMax) {
        return "the value of " + key + " is longer than " + std::to_string(kProfileValueMax) + " bytes";
    }
    // If trimming or unquoting changes the size, the value would not read back as written: " a"
    // and "'a'" are both refused.
    if (trim(value).size() != value.size() || unquote(value).size() != value.size()) {
        return "the value of " + key + " would not read back as written (blanks at its ends or quotes around it)";
    }
    return {};
}

ProfileWriteResult writeProfileStrings(const std::string& section, const std::vector<ProfileEntry>& entries,
                                       const std::string& path) {
    // All entries are checked before the file is read, so one bad entry leaves the file untouched.
    for (const ProfileEntry& entry : entries) {
        if (std::string problem = profileEntryProblem(section, entry.key, entry.value); !problem.empty()) {
            return {false, std::move(problem)};
        }
    }
    bool exists = false;
    const std::optional<std::string> read = readWholeFile(path, exists);
    if (!read) {  // never replace a file that could not be read
        return {false, "cannot read " + path + ": " + std::strerror(errno)};
    }

    const std::string_view sectionName = trim(section);
    // New lines use CRLF only when the file's first line ends in CR LF; otherwise LF, including
    // for an empty file.
    const auto firstNewline = read->find('\n');
    const std::string lineEnd =
        firstNewline != std::string::npos && firstNewline > 0 && (*read)[firstNewline - 1] == '\r' ? "\r\n" : "\n";
    std::string text = *read;
    // Each entry rescans the edited text because earlier edits shift offsets; a key listed twice
    // ends with its later value.
    for (const ProfileEntry& entry : entries) {
        const std::string_view keyName = trim(entry.key);
        const std::string valueLine = std::string(keyName) + "=" + entry.value + lineEnd;
        const KeyPlace place = findKey(text, sectionName, keyName);
        if (place.value) {
            // Only the value's bytes change; blanks around it and the rest of its line stay.
            text = text.substr(0, place.value->valueBegin) + entry.value + text.substr(place.value->valueEnd);
        } else if (place.sectionFound) {
            text = text.substr(0, place.insertAt) + (place.insertNeedsLineEnd ? lineEnd : "") + valueLine +
                   text.substr(place.insertAt);
        } else {
            // An unterminated last line is ended first so the new header starts on its own line.
            if (!text.empty() && text.back() != '\n') text += lineEnd;
            text += "[" + std::string(sectionName) + "]" + lineEnd + valueLine;
        }
    }
    // An unchanged existing file is left alone; a file that did not exist is always written.
    if (exists && text == *read) return {};
    if (std::string failed = replaceFileText(path, text); !failed.empty()) return {false, std::move(failed)};
    return {};
}

bool writeProfileString(const std::string& section, const std::string& key, const std::string& value,
                        const std::string& path) {
    // Only the ok flag is passed on; the reason is dropped.
    return writeProfileStrings(section, {{key, value}}, path).ok;
}

}  // namespace qv
