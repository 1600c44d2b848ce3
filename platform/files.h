#pragma once
#include "platform/station_directory.h"  // programDirectory()

#include <string>

namespace qv {

bool fileExists(const std::string& path);  // any kind of file or directory
bool isDirectory(const std::string& path);
// One level; false if it failed, also when something of that name exists.
bool createDirectory(const std::string& path);

}  // namespace qv
