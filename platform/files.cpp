#include "platform/files.h"

#include <climits>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

std::mutex directoryMutex;
std::string directoryOverride;

std::string executableDirectory() {
    char target[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (length <= 0) return "./";
    const std::string path(target, static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

std::string programDirectory() {
    {
        std::lock_guard lock(directoryMutex);
        if (!directoryOverride.empty()) return directoryOverride;
    }
    // Looked up once, at first use.
    static const std::string directory = executableDirectory();
    return directory;
}

void setProgramDirectory(const std::string& directoryWithSlash) {
    std::string directory = directoryWithSlash;
    if (!directory.empty() && directory.back() != '/') directory += '/';
    std::lock_guard lock(directoryMutex);
    directoryOverride = std::move(directory);
}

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

bool createDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}

}  // namespace qv
