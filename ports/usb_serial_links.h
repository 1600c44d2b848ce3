#pragma once
// Real USB serial devices (ttyUSB*, ttyACM*) get their names in the port
// table by themselves: the lowest free COM<n>, linked to the device's stable
// /dev/serial/by-path/ name where udev made one, else to its /dev node. A
// device keeps its name in the same USB socket across runs and replugs,
// because its dangling link keeps the name taken while it is unplugged.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qv {

struct UsbSerialDevice {
    std::string devNode;  // e.g. /dev/ttyUSB0
    std::string byPath;   // e.g. /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0, or empty
    dev_t device = 0;
};

// The ttyUSB*/ttyACM* devices udev knows, in its order. Empty where udev
// cannot be asked; on a machine without the udev daemon the devices are still
// found in sysfs, without by-path names.
std::vector<UsbSerialDevice> udevUsbSerialDevices();

// Where linkUsbSerialDevices() finds devices; tests install fake ones. An
// empty function restores udevUsbSerialDevices.
using UsbSerialDeviceSource = std::function<std::vector<UsbSerialDevice>()>;
void setUsbSerialDeviceSource(UsbSerialDeviceSource source);

// Links every device of `devices` that no entry of the table in `portsDir`
// (ending in '/') resolves to already. A name is free while neither COM<n>
// nor COM<n>.usb exists. The table directory is created when missing and
// locked while links are made, so two writers never take one name or link one
// device twice. Returns the names created.
std::vector<std::string> linkDevices(const std::string& portsDir, const std::vector<UsbSerialDevice>& devices);

// linkDevices with the devices of the installed source.
std::vector<std::string> linkUsbSerialDevices(const std::string& portsDir);

}  // namespace qv
