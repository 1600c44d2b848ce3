#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qv {

bool fileExists(const std::string& path) {
    // A name with a NUL byte would reach the system cut short, naming
    // another file than the one the text names.
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

}  // namespace qv
