#pragma once
#include <string>

namespace qv {

// The directory of the running executable, with a trailing '/'.
std::string programDirectory();
// Tests and tools may point the program directory elsewhere ('/' is added
// when missing); an empty text restores the executable's directory.
void setProgramDirectory(const std::string& directoryWithSlash);

bool fileExists(const std::string& path);      // any kind of file or directory
bool isDirectory(const std::string& path);
// One level; false if it failed, also when something of that name exists.
bool createDirectory(const std::string& path);

}  // namespace qv
