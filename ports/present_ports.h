#pragma once
// The ports of the port table ports/ that are present, with their USB ids:
// COM<n> is a symbolic link to the port's device, and COM<n>.usb may hold the
// ids "vvvv:pppp" of a device that has none of its own (a pseudo-terminal).
#include "ports/usb_id.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qv {

// Where the USB ancestry of devices is looked up; tests point it at a fake
// tree. An empty root restores "/sys".
void setSysfsRoot(const std::string& root);
std::string sysfsRoot();

// What tells one appearance of a port from the next under the same name: a
// device that comes back gets a new device node, and a port published again
// gets a new table entry, even when both keep their names and numbers.
struct PortIdentity {
    dev_t device = 0;              // the device the link resolves to
    ino_t node = 0;                // the device node's inode
    ino_t entry = 0;               // the table entry's own inode
    std::int64_t entryMadeNs = 0;  // when the table entry was made (its ctime)
    bool operator==(const PortIdentity&) const = default;
};

// A port of the table whose link resolves to a character device.
struct PresentPort {
    int comNumber = 0;
    std::string name;            // "COM<n>"
    dev_t device = 0;            // the device the link resolves to
    std::optional<UsbId> usbId;  // from COM<n>.usb, else from sysfs
    PortIdentity identity;
};

// The present ports of the table in `portsDir` (ending in '/'), by COM number.
// Entries are named "COM<n>" in any case ("com7" is COM7, named "COM7"; when
// both spellings are there the upper-case one counts). Other names, dangling links and links to anything but a
// character device are left out. A COM<n>.usb file that cannot be read as
// "vvvv:pppp" is ignored and the ids come from sysfs.
std::vector<PresentPort> readPresentPorts(const std::string& portsDir, const std::string& sysfsRoot);

// The one port COM<comNumber> of the table, by the same rules; nothing when
// it is not present.
std::optional<PresentPort> readPresentPort(const std::string& portsDir, const std::string& sysfsRoot, int comNumber);

}  // namespace qv
