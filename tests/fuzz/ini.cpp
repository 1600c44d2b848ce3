// The INI profile layer. The input is: a mode byte, then section, key and
// value separated by NUL bytes, then the file's text (mode bit 0: there is no
// file). The key is read before and after it is written. Reading gives at
// most kProfileValueMax bytes and no line end. Writing either fails and leaves the file
// exactly as it was, or changes only the key's own line (or adds that line,
// after a new section header when the section was missing, ending an
// unterminated last line first), and a plain value reads back as written.
// Either way no temporary file is left in the directory.
#include "fuzz/fuzz_support.h"

#include "platform/ini_profile.h"

#include <algorithm>

namespace {

using qv::fuzz::check;

constexpr const char* kMissing = "\x01missing";
// What a read gives here when the value is too long to be read whole (an error).
constexpr const char* kTooLong = "\x01too long";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, next - at));
        at = next;
    }
    return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A value that reads back as it is written: short enough, no blanks around
// it, not enclosed in a pair of quotes.
bool readsBackWhole(const std::string& value) {
    if (value.size() > qv::kProfileValueMax) return false;
    if (!value.empty() && (isBlank(value.front()) || isBlank(value.back()))) return false;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return false;
    }
    return true;
}

void checkRead(const std::string& read) {
    check(read == kMissing || read == kTooLong || read.size() <= qv::kProfileValueMax,
          "a value read longer than kProfileValueMax bytes");
    check(read.find('\n') == std::string::npos, "a value read across a line end");
}

// Only the key's line changed, or its line (and a new section header) added.
void checkOnlyKeyLineChanged(const std::string& before, const std::string& after, const std::string& value) {
    const std::vector<std::string> old = linesOf(before);
    const std::vector<std::string> now = linesOf(after);
    std::size_t prefix = 0;
    while (prefix < old.size() && prefix < now.size() && old[prefix] == now[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < old.size() - prefix && suffix < now.size() - prefix &&
           old[old.size() - 1 - suffix] == now[now.size() - 1 - suffix]) {
        ++suffix;
    }
    std::vector<std::string> gone(old.begin() + static_cast<long>(prefix), old.end() - static_cast<long>(suffix));
    std::vector<std::string> added(now.begin() + static_cast<long>(prefix), now.end() - static_cast<long>(suffix));
    if (added.empty() && gone.empty()) return;  // the same value again
    // An unterminated last line that only gained its line end.
    if (gone.size() == 1 && gone[0].find('\n') == std::string::npos && !added.empty() &&
        added[0].size() > gone[0].size() && added[0].compare(0, gone[0].size(), gone[0]) == 0 &&
        (added[0].substr(gone[0].size()) == "\n" || added[0].substr(gone[0].size()) == "\r\n")) {
        gone.clear();
        added.erase(added.begin());
    }
    check(added.size() == 1 || (gone.empty() && added.size() == 2 && added[0].find('[') != std::string::npos),
          "the write changed " + std::to_string(gone.size()) + " lines into " + std::to_string(added.size()));
    check(gone.size() <= 1, "the write replaced several lines");
    check(added.back().find(value) != std::string::npos, "the changed line does not hold the value");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::fuzz::scratchDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = qv::fuzz::scratchDirectory();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const bool noFile = !input.empty() && (input[0] & 1) != 0;
    std::size_t at = input.empty() ? 0 : 1;
    std::string parts[3];
    for (std::string& part : parts) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        part = input.substr(std::min(at, input.size()), end - std::min(at, input.size()));
        at = end + 1;
    }
    const std::string& section = parts[0];
    const std::string& key = parts[1];
    const std::string& value = parts[2];
    const std::string text = at < input.size() ? input.substr(at) : std::string();

    qv::fuzz::emptyDirectory(dir);
    const std::string path = dir + "settings.ini";
    if (!noFile) qv::fuzz::writeWholeFile(path, text);

    const auto read = [&] {
        try {
            return qv::getProfileString(section, key, kMissing, path);
        } catch (const qv::ProfileValueTooLong&) {
            return std::string(kTooLong);
        }
    };
    const std::string readBefore = read();
    checkRead(readBefore);
    const bool written = qv::writeProfileString(section, key, value, path);
    bool exists = false;
    const std::string after = qv::fuzz::readWholeFile(path, &exists);
    const std::vector<std::string> names = qv::fuzz::directoryEntries(dir);
    check(names.size() <= 1, "a temporary file was left beside the settings file");

    if (!written) {
        check(exists == !noFile && after == (noFile ? std::string() : text), "a failed write changed the file");
        check(read() == readBefore, "a failed write changed the value");
        return 0;
    }
    check(exists, "a successful write left no file");
    checkOnlyKeyLineChanged(noFile ? std::string() : text, after, value);
    const std::string readAfter = read();
    checkRead(readAfter);
    if (readsBackWhole(value)) {
        check(readAfter == value, "the value written reads back as \"" + readAfter + "\"");
    }
    return 0;
}
