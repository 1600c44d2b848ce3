#include "platform/ini_profile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr std::string_view kBlanks = " \t\r\f\v";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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
    std::string_view name;          // section name or key
    std::size_t valueBegin = 0;     // offsets in the file of a value line's value
    std::size_t valueEnd = 0;
};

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
        const auto close = trimmed.find(']');
        if (close != std::string_view::npos) {
            parsed.kind = LineKind::Section;
            parsed.name = trim(trimmed.substr(1, close - 1));
        }
        return parsed;
    }
    const auto equals = content.find('=');
    if (equals == std::string_view::npos) return parsed;
    const std::string_view key = trim(content.substr(0, equals));
    if (key.empty()) return parsed;
    const std::string_view rest = content.substr(equals + 1);
    const std::string_view value = trim(rest);
    parsed.kind = LineKind::Value;
    parsed.name = key;
    const std::size_t restBegin = begin + equals + 1;
    parsed.valueBegin = value.empty() ? restBegin + rest.size()
                                      : restBegin + static_cast<std::size_t>(value.data() - rest.data());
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

std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

std::string capValue(std::string value) {
    if (value.size() <= kProfileValueMax) return value;
    std::size_t cut = kProfileValueMax;
    // Step back over a UTF-8 character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    value.resize(cut);
    return value;
}

// The whole file; nullopt with errno set when it cannot be read, an empty
// text with `exists` false when there is none.
std::optional<std::string> readWholeFile(const std::string& path, bool& exists) {
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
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

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// The file a write goes to: the target of a symbolic link, so the link stays.
std::string writeTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            std::string target(resolved);
            std::free(resolved);
            return target;
        }
    }
    return path;
}

void syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // the rename is done either way; this only makes it durable sooner
    ::close(fd);
}

// Writes `text` to a fresh file beside `path` and renames it over `path`.
bool replaceFile(const std::string& path, std::string_view text) {
    const std::string target = writeTarget(path);
    const auto slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = (slash == std::string::npos ? std::string() : directory) + "." + base + ".tmp" +
               std::to_string(::getpid()) + "_" + std::to_string(counter++);
        // 0666 lets the umask decide, as for any new file.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) {
        [[maybe_unused]] int owned = ::fchown(fd, old.st_uid, old.st_gid);  // needs privilege; best effort
        ::fchmod(fd, old.st_mode & 07777);
    }
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    syncDirectory(directory);
    return true;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string getProfileString(const std::string& section, const std::string& key,
                             const std::string& defaultValue, const std::string& path) {
    bool exists = false;
    const std::optional<std::string> text = readWholeFile(path, exists);
    if (!text || !exists) return capValue(defaultValue);
    const KeyPlace place = findKey(*text, trim(section), trim(key));
    if (!place.value) return capValue(defaultValue);
    const std::string_view value =
        std::string_view(*text).substr(place.value->valueBegin, place.value->valueEnd - place.value->valueBegin);
    return capValue(unquote(value));
}

bool writeProfileString(const std::string& section, const std::string& key,
                        const std::string& value, const std::string& path) {
    const std::string_view sectionName = trim(section);
    const std::string_view keyName = trim(key);
    if (sectionName.empty() || keyName.empty() || hasLineBreak(section) || hasLineBreak(key) ||
        hasLineBreak(value) || sectionName.find(']') != std::string_view::npos ||
        keyName.find('=') != std::string_view::npos || keyName.front() == '[' ||
        keyName.front() == ';' || keyName.front() == '#') {
        return false;
    }

    bool exists = false;
    const std::optional<std::string> read = readWholeFile(path, exists);
    if (!read) return false;  // never replace a file that could not be read
    const std::string& text = *read;

    const auto firstNewline = text.find('\n');
    const std::string lineEnd =
        firstNewline != std::string::npos && firstNewline > 0 && text[firstNewline - 1] == '\r' ? "\r\n" : "\n";
    const std::string valueLine = std::string(keyName) + "=" + value + lineEnd;

    const KeyPlace place = findKey(text, sectionName, keyName);
    std::string updated;
    if (place.value) {
        updated = text.substr(0, place.value->valueBegin) + value + text.substr(place.value->valueEnd);
    } else if (place.sectionFound) {
        updated = text.substr(0, place.insertAt) + (place.insertNeedsLineEnd ? lineEnd : "") + valueLine +
                  text.substr(place.insertAt);
    } else {
        updated = text;
        if (!updated.empty() && updated.back() != '\n') updated += lineEnd;
        updated += "[" + std::string(sectionName) + "]" + lineEnd + valueLine;
    }
    if (exists && updated == text) return true;
    return replaceFile(path, updated);
}

}  // namespace qv
