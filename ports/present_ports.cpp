#include "ports/present_ports.h"

#include "ports/sysfs_usb.h"
#include "serial/port_table.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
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
    if (stat((portsDir + entry).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    PresentPort port{n, portName(n), st.st_rdev, readUsbFile(portsDir + entry + ".usb")};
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
    std::vector<PresentPort> ports;
    std::vector<bool> exact;  // per port: its entry is spelled in upper case
    DIR* dir = opendir(portsDir.c_str());
    if (dir == nullptr) return ports;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const int n = parsePortName(name);
        if (n == 0) continue;
        if (std::optional<PresentPort> port = presentPort(portsDir, sysfs, n, name)) {
            exact.push_back(name == port->name);
            ports.push_back(std::move(*port));
        }
    }
    closedir(dir);
    std::vector<std::size_t> order(ports.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // By COM number; of two entries for one port ("COM7" and "com7") the
    // upper-case one counts.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (ports[a].comNumber != ports[b].comNumber) return ports[a].comNumber < ports[b].comNumber;
        return exact[a] && !exact[b];
    });
    std::vector<PresentPort> sorted;
    for (std::size_t i : order) {
        if (sorted.empty() || sorted.back().comNumber != ports[i].comNumber) sorted.push_back(std::move(ports[i]));
    }
    return sorted;
}

std::optional<PresentPort> readPresentPort(const std::string& portsDir, const std::string& sysfs,
                                           int comNumber) {
    const std::string entry = portEntryName(portsDir, comNumber);
    if (entry.empty()) return std::nullopt;
    return presentPort(portsDir, sysfs, comNumber, entry);
}

}  // namespace qv
