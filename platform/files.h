#pragma once
#include <string>

namespace qv {

// The directory of the running executable, with a trailing '/'.
std::string programDirectory();
// Tests and tools may point the program directory elsewhere.
void setProgramDirectory(const std::string& directoryWithSlash);

bool fileExists(const std::string& path);      // any kind of file or directory
bool isDirectory(const std::string& path);
bool createDirectory(const std::string& path);  // one level; false if it failed

}  // namespace qv
