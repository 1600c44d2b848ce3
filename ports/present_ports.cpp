/*
 * Reads the port table entries that resolve to character devices. Each port's identity combines
 * the target's device and inode with the link's own inode and ctime, so a reappearance under the
 * same name is told apart. The USB id comes from the entry's .usb file, then from the upper-case
 * name's .usb file, then from sysfs. The sysfs root is a global guarded by a mutex because the
 * watcher thread reads the table too.
 */
#include "ports/present_ports.h"

#include "ports/sysfs_usb.h"
#include "serial/port_table.h"

#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace qv {

namespace {

std::mutex sysfsRootMutex;
std::string sysfsRootPath = "/sys";

std::optional<UsbId> readUsbFile(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return parseUsbId(line);
}

// The port COM<n> as the table's entry `entry` (its name in any case) has it.
std::optional<PresentPort> presentPort(const std::string& portsDir, const std::string& sysfs, int n,
                                       const std::string& entry) {
    struct stat st {};
    struct stat link {};
    // stat follows the link to the device and lstat describes the entry itself. A dangling link or
    // a non-character target is dropped.
    if (stat((portsDir + entry).c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
        lstat((portsDir + entry).c_str(), &link) != 0) {
        return std::nullopt;
    }
    // The ctime is kept in nanoseconds, so an entry remade within the same second still differs.
    const std::int64_t linkMadeNs =
        static_cast<std::int64_t>(link.st_ctim.tv_sec) * 1'000'000'000 + link.st_ctim.tv_nsec;
    PresentPort port{n, portName(n), st.st_rdev, readUsbFile(portsDir + entry + ".usb"),
                     PortIdentity{st.st_rdev, st.st_ino, link.st_ino, linkMadeNs}};
    // For example, entry "com7" with no com7.usb file falls back to COM7.usb.
    if (!port.usbId && entry != port.name) port.usbId = readUsbFile(portsDir + port.name + ".usb");
    if (!port.usbId) port.usbId = usbIdFromSysfs(st.st_rdev, sysfs);
    return port;
}

}  // namespace

void setSysfsRoot(const std::string& root) {
    std::lock_guard lock(sysfsRootMutex);
    sysfsRootPath = root.empty() ? "/sys" : root;
}

std::string sysfsRoot() {
    std::lock_guard lock(sysfsRootMutex);
    return sysfsRootPath;
}

std::vector<PresentPort> readPresentPorts(const std::string& portsDir, const std::string& sysfs) {
    std::map<int, PresentPort> byNumber;
    DIR* dir = opendir(portsDir.c_str());
    // An unreadable directory yields no ports, just as an empty one does.
    if (dir == nullptr) return {};
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const int n = parsePortName(name);
        if (n == 0) continue;
        if (std::optional<PresentPort> port = presentPort(portsDir, sysfs, n, name)) {
            // Of two entries for one port ("COM7" and "com7") the upper-case one counts.
            const auto [at, first] = byNumber.try_emplace(n, *port);
            // Directory order is arbitrary. If "com7" came first, a later "COM7" replaces it; if
            // "COM7" came first, a later "com7" is ignored.
            if (!first && name == port->name) at->second = std::move(*port);
        }
    }
    closedir(dir);
    std::vector<PresentPort> ports;
    // Map order makes the result ascend by COM number.
    for (auto& [n, port] : byNumber) ports.push_back(std::move(port));
    return ports;
}

std::optional<PresentPort> readPresentPort(const std::string& portsDir, const std::string& sysfs, int comNumber) {
    const std::string entry = portEntryName(portsDir, comNumber);
    // An empty name means the table has no entry for this number.
    if (entry.empty()) return std::nullopt;
    return presentPort(portsDir, sysfs, comNumber, entry);
}

}  // namespace qv
