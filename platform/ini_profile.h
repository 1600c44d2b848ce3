#pragma once
// INI profile functions: the configuration's only access to its file.
//
// The file is read as lines of bytes ending in LF or CRLF:
//  - "[name]" starts a section (blanks around the line and the name ignored);
//  - a line whose first non-blank character is ';' or '#' is a comment;
//  - "key=value" is a value line: the key is the text before the first '=',
//    and blanks (spaces, tabs) around the key and the value are ignored;
//  - anything else, and anything before the first section, is kept but has
//    no meaning.
// Names are compared ignoring ASCII case; the first value line of a key in
// any section of that name counts. A UTF-8 byte order mark is ignored.
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {

// Longest value kept, in bytes: room for 100 rows' port choices and long
// paths.
constexpr std::size_t kProfileValueMax = 4095;

// A value in the file longer than kProfileValueMax bytes: it is never handed
// out cut. The message names the key and the file.
class ProfileValueTooLong : public std::runtime_error {
public:
    ProfileValueTooLong(const std::string& key, const std::string& path);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// The value of `key` in `section` (both compared ignoring case);
// `defaultValue` when the file, the section or the key is missing. A value
// enclosed in a pair of matching quotes (' or ") is returned without them.
// Throws ProfileValueTooLong for a value of more than kProfileValueMax bytes.
std::string getProfileString(const std::string& section, const std::string& key, const std::string& defaultValue,
                             const std::string& path);

struct ProfileEntry {
    std::string key;
    std::string value;
};

// What became of a write: `reason` says why it failed, for the operator.
struct ProfileWriteResult {
    bool ok = true;
    std::string reason;
    explicit operator bool() const { return ok; }
};

// Why `key` = `value` cannot be stored in `section` so that it reads back
// as written; empty when it can. Refused: an empty section or key, a line
// break anywhere, '=' in the key or ']' in the section, a key that would read
// as a section or a comment, and a value longer than kProfileValueMax bytes, with blanks
// at either end or enclosed in matching quotes.
std::string profileEntryProblem(const std::string& section, const std::string& key, const std::string& value);

// Sets every key of `entries` in `section`, in one replacement of the file
// (platform/file_replace.h: a crash leaves the old file or the new one),
// creating the file, the section or a key as needed and replacing a value in
// place; every other line of the file stays as it was, byte for byte. A new
// key goes after the last value line of the section's first occurrence, a new
// section at the end of the file. New lines end like the file's first line
// (LF for a new file).
//
// Nothing is written when an entry has a problem (profileEntryProblem) or the
// file cannot be read; the reason names the key or the file.
ProfileWriteResult writeProfileStrings(const std::string& section, const std::vector<ProfileEntry>& entries,
                                       const std::string& path);

// One key; false when writeProfileStrings would fail.
bool writeProfileString(const std::string& section, const std::string& key, const std::string& value,
                        const std::string& path);

}  // namespace qv
