#pragma once
// INI profile functions: the configuration's only access to its file.
#include <string>

namespace qv {

// The value of `key` in `section` (both compared ignoring case), at most 259
// characters; `defaultValue` when the file, the section or the key is missing.
std::string getProfileString(const std::string& section, const std::string& key,
                             const std::string& defaultValue, const std::string& path);

// Sets `key` in `section`, creating the file, the section or the key as needed
// and replacing a value in place; every other line of the file stays as it
// was. The file is replaced atomically, so a crash never leaves it half
// written. False when the file cannot be written.
bool writeProfileString(const std::string& section, const std::string& key,
                        const std::string& value, const std::string& path);

}  // namespace qv
