#pragma once
// The USB ids of a character device, read from its USB ancestry in sysfs.
#include "ports/usb_id.h"

#include <string>
#include <sys/types.h>

namespace qv {

// Follows <sysfsRoot>/dev/char/<major>:<minor> to the device's directory and
// walks up its parents to the first one with idVendor and idProduct (the USB
// device the port belongs to). Nothing when the device is not in sysfs or has
// no USB parent, as for a pseudo-terminal.
std::optional<UsbId> usbIdFromSysfs(dev_t device, const std::string& sysfsRoot);

}  // namespace qv
