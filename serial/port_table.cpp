#include "serial/port_table.h"

#include "platform/files.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace qv {

bool isValidPortNumber(int portNumber) {
    return portNumber >= kMinPortNumber && portNumber <= kMaxPortNumber;
}

std::string portName(int portNumber) { return "COM" + std::to_string(portNumber); }

int parsePortName(const std::string& name) {
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return 0;
    if (name[3] == '0') return 0;
    int number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = number * 10 + (name[i] - '0');
    }
    return isValidPortNumber(number) ? number : 0;
}

std::string portTableDirectory() { return programDirectory() + "ports/"; }

std::string portLinkPath(int portNumber) { return portTableDirectory() + portName(portNumber); }

std::string portDevicePath(int portNumber) {
    if (!isValidPortNumber(portNumber)) return {};
    char resolved[PATH_MAX];
    if (::realpath(portLinkPath(portNumber).c_str(), resolved) == nullptr) return {};
    struct stat info {};
    if (::stat(resolved, &info) != 0 || !S_ISCHR(info.st_mode)) return {};
    return resolved;
}

}  // namespace qv
