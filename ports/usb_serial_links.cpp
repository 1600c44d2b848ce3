/*
 * Finds USB serial devices through udev, or through a source installed with
 * setUsbSerialDeviceSource, and gives each unlinked one a COM<n> symlink in the port table. The
 * installed source is shared state guarded by sourceMutex; linkUsbSerialDevices copies it under
 * the lock and calls it outside. linkDevices holds an exclusive flock on the table directory while
 * it checks and creates links.
 */
#include "ports/usb_serial_links.h"

#include "serial/port_table.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

std::mutex sourceMutex;
UsbSerialDeviceSource deviceSource;

// Each enumerated device's name is checked again here against the two prefixes; a null name counts
// as not matching.
bool isUsbSerialName(const char* sysname) {
    const std::string name = sysname ? sysname : "";
    return name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
}

// One deleter type with an overload per udev object, so each unique_ptr releases its object
// through the matching unref.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

// Returns the first devlink under /dev/serial/by-path/, or empty when udev made none.
std::string byPathLink(udev_device* device) {
    for (udev_list_entry* e = udev_device_get_devlinks_list_entry(device); e != nullptr;
         e = udev_list_entry_get_next(e)) {
        const std::string link = udev_list_entry_get_name(e);
        if (link.rfind("/dev/serial/by-path/", 0) == 0) return link;
    }
    return {};
}

bool entryExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow the link, so a dangling COM<n> link still counts as existing and keeps
    // its name taken while the device is unplugged.
    return lstat(path.c_str(), &st) == 0;
}

std::string linkText(const std::string& path) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    // readlink does not add a terminator, so only the n bytes it returned are used; failure gives
    // an empty string.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// True when some COM<n> entry of the table already stands for the device: it
// resolves to it, or it names its by-path name or node (a link made for it
// before, momentarily dangling).
bool isLinked(const std::string& portsDir, const UsbSerialDevice& device) {
    DIR* dir = opendir(portsDir.c_str());
    if (dir == nullptr) return false;
    bool linked = false;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (parsePortName(name) == 0) continue;
        const std::string path = portsDir + name;
        struct stat st {};
        // stat follows the link: a live link matches by the device number of the node it reaches.
        if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.device) {
            linked = true;
            break;
        }
        // A dangling link cannot be stat'ed, so its target text is compared with the device's node
        // and by-path names instead.
        const std::string target = linkText(path);
        if (!target.empty() && (target == device.devNode || (!device.byPath.empty() && target == device.byPath))) {
            linked = true;
            break;
        }
    }
    closedir(dir);
    return linked;
}

// Whether COM<n> or COM<n>.usb is there, spelled in any case.
bool nameTaken(const std::string& portsDir, int n) {
    const std::string name = portName(n);
    // The exact spelling is checked first; the scan below catches other spellings that parse to
    // the same number, with ".usb" stripped.
    if (entryExists(portsDir + name) || entryExists(portsDir + name + ".usb")) return true;
    DIR* dir = opendir(portsDir.c_str());
    if (dir == nullptr) return false;
    bool taken = false;
    while (const dirent* entry = readdir(dir)) {
        std::string entryName = entry->d_name;
        if (entryName.size() > 4 && entryName.compare(entryName.size() - 4, 4, ".usb") == 0) {
            entryName.resize(entryName.size() - 4);
        }
        if (parsePortName(entryName) == n) {
            taken = true;
            break;
        }
    }
    closedir(dir);
    return taken;
}

// Creates the lowest free COM<n> as a link to `target`; empty when all are taken.
std::string linkLowestFree(const std::string& portsDir, const std::string& target) {
    for (int n = 1; n <= kMaxPortNumber; ++n) {
        const std::string name = portName(n);
        if (nameTaken(portsDir, n)) continue;
        // EEXIST means the name appeared after the check, so the next number is tried; any other
        // failure ends the search with nothing made.
        if (symlink(target.c_str(), (portsDir + name).c_str()) == 0) return name;
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace

std::vector<UsbSerialDevice> udevUsbSerialDevices() {
    std::vector<UsbSerialDevice> devices;
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context) return devices;
    std::unique_ptr<udev_enumerate, UdevDeleter> scan(udev_enumerate_new(context.get()));
    // Matching the names while scanning spares building a device for each of
    // the many virtual terminals.
    if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0 ||
        udev_enumerate_add_match_sysname(scan.get(), "ttyUSB*") < 0 ||
        udev_enumerate_add_match_sysname(scan.get(), "ttyACM*") < 0 || udev_enumerate_scan_devices(scan.get()) < 0)
        return devices;
    for (udev_list_entry* e = udev_enumerate_get_list_entry(scan.get()); e != nullptr;
         e = udev_list_entry_get_next(e)) {
        std::unique_ptr<udev_device, UdevDeleter> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(e)));
        if (!device || !isUsbSerialName(udev_device_get_sysname(device.get()))) continue;
        const char* node = udev_device_get_devnode(device.get());
        if (node == nullptr) continue;
        devices.push_back({node, byPathLink(device.get()), udev_device_get_devnum(device.get())});
    }
    return devices;
}

void setUsbSerialDeviceSource(UsbSerialDeviceSource source) {
    std::lock_guard lock(sourceMutex);
    deviceSource = std::move(source);
}

std::vector<std::string> linkDevices(const std::string& portsDir, const std::vector<UsbSerialDevice>& devices) {
    std::vector<std::string> created;
    if (devices.empty()) return created;
    mkdir(portsDir.c_str(), 0777);  // the table may not exist yet; fails harmlessly when it does
    const int dirFd = open(portsDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return created;
    flock(dirFd, LOCK_EX);
    for (const UsbSerialDevice& device : devices) {
        if (isLinked(portsDir, device)) continue;
        // The by-path name is preferred, so the link follows the USB socket rather than the ttyUSB
        // number.
        const std::string name = linkLowestFree(portsDir, device.byPath.empty() ? device.devNode : device.byPath);
        if (!name.empty()) created.push_back(name);
    }
    flock(dirFd, LOCK_UN);
    close(dirFd);
    return created;
}

std::vector<std::string> linkUsbSerialDevices(const std::string& portsDir) {
    UsbSerialDeviceSource source;
    {
        std::lock_guard lock(sourceMutex);
        source = deviceSource;
    }
    // With no source installed, udev is asked directly.
    return linkDevices(portsDir, source ? source() : udevUsbSerialDevices());
}

}  // namespace qv
