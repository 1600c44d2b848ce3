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
#include <string>

namespace qv {

// Longest value returned, in bytes; a value is cut there, before a UTF-8
// character that would not fit whole.
constexpr std::size_t kProfileValueMax = 259;

// The value of `key` in `section` (both compared ignoring case), at most 259
// characters; `defaultValue` when the file, the section or the key is missing.
// A value enclosed in a pair of matching quotes (' or ") is returned without
// them.
std::string getProfileString(const std::string& section, const std::string& key,
                             const std::string& defaultValue, const std::string& path);

// Sets `key` in `section`, creating the file, the section or the key as needed
// and replacing a value in place; every other line of the file stays as it
// was, byte for byte. A new key goes after the last value line of the
// section's first occurrence, a new section at the end of the file. New lines
// end like the file's first line (LF for a new file).
//
// The file is replaced atomically (a temporary file in the same directory,
// flushed to disk, then renamed over it), so a crash never leaves it half
// written; its permissions are kept, and a symbolic link is written through.
// False, with the file untouched, when it cannot be read or written, or when
// a name or the value could not be stored as one line: an empty section or
// key, a line break anywhere, '=' in the key or ']' in the section, or a key
// that would read as a section or a comment.
bool writeProfileString(const std::string& section, const std::string& key,
                        const std::string& value, const std::string& path);

}  // namespace qv
