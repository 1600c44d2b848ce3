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

std::optional<PresentPort> presentPort(const std::string& portsDir, const std::string& sysfs, int n,
                                       const std::string& name) {
    struct stat st {};
    if (stat((portsDir + name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    PresentPort port{n, name, st.st_rdev, readUsbFile(portsDir + name + ".usb")};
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
    DIR* dir = opendir(portsDir.c_str());
    if (dir == nullptr) return ports;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const int n = parsePortName(name);
        if (n == 0) continue;
        if (std::optional<PresentPort> port = presentPort(portsDir, sysfs, n, name)) {
            ports.push_back(std::move(*port));
        }
    }
    closedir(dir);
    std::sort(ports.begin(), ports.end(),
              [](const PresentPort& a, const PresentPort& b) { return a.comNumber < b.comNumber; });
    return ports;
}

std::optional<PresentPort> readPresentPort(const std::string& portsDir, const std::string& sysfs,
                                           int comNumber) {
    if (!isValidPortNumber(comNumber)) return std::nullopt;
    return presentPort(portsDir, sysfs, comNumber, portName(comNumber));
}

}  // namespace qv
