/*
 * Converts between COM numbers and their names and finds a port's entry in the port table, then
 * follows it to the character device it links to. Names are parsed without regard to case, and a
 * lookup tries the exact name before scanning the directory.
 */
#include "serial/port_table.h"

#include "platform/files.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

namespace qv {

bool isValidPortNumber(int portNumber) { return portNumber >= kMinPortNumber && portNumber <= kMaxPortNumber; }

std::string portName(int portNumber) { return "COM" + std::to_string(portNumber); }

int parsePortName(const std::string& name) {
    // "COM" and one to three digits make 4 to 6 characters, so the number built below never
    // exceeds 999 and cannot overflow.
    if (name.size() < 4 || name.size() > 6) return 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
    }
    // A leading zero is refused here: "COM07" and "COM0" both give 0.
    if (name[3] == '0') return 0;
    int number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = number * 10 + (name[i] - '0');
    }
    return isValidPortNumber(number) ? number : 0;
}

std::string portEntryName(const std::string& portsDir, int portNumber) {
    if (!isValidPortNumber(portNumber)) return {};
    const std::string exact = portName(portNumber);
    struct stat info {};
    // lstat, not stat, so a link whose target is missing still counts as the entry.
    if (::lstat((portsDir + exact).c_str(), &info) == 0) return exact;
    std::string found;
    if (DIR* dir = ::opendir(portsDir.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            // The first matching entry in readdir's order is taken, so with both "com7" and "Com7"
            // present the result follows directory order.
            if (parsePortName(entry->d_name) == portNumber) {
                found = entry->d_name;
                break;
            }
        }
        ::closedir(dir);
    }
    return found;
}

std::string portTableDirectory() { return programDirectory() + "ports/"; }

std::string portLinkPath(int portNumber) { return portTableDirectory() + portName(portNumber); }

std::string portDevicePath(int portNumber) {
    if (!isValidPortNumber(portNumber)) return {};
    char resolved[PATH_MAX];
    const std::string entry = portEntryName(portTableDirectory(), portNumber);
    if (entry.empty() || ::realpath((portTableDirectory() + entry).c_str(), resolved) == nullptr) return {};
    struct stat info {};
    // realpath has already resolved every link, so this checks the final target, and only a
    // character device is accepted.
    if (::stat(resolved, &info) != 0 || !S_ISCHR(info.st_mode)) return {};
    return resolved;
}

}  // namespace qv
