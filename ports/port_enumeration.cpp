#include "ports/port_enumeration.h"

#include "ports/present_ports.h"
#include "ports/usb_serial_links.h"
#include "serial/port_table.h"

namespace qv {

namespace {

std::vector<PresentPort> presentPorts() { return readPresentPorts(portTableDirectory(), sysfsRoot()); }

bool isChip(const PresentPort& port) { return port.usbId && isChipUsbId(*port.usbId); }

}  // namespace

void listUsbSerialPorts(PortNameSet& names) {
    linkUsbSerialDevices(portTableDirectory());
    for (const PresentPort& port : presentPorts())
        if (port.usbId) names.insert(port.name);
}

int findFreeChipPort(const PortOpenCheck& isOpenInRecords) {
    for (const PresentPort& port : presentPorts())
        if (isChip(port) && !(isOpenInRecords && isOpenInRecords(port.comNumber))) return port.comNumber;
    return 0;
}

// Asked for every port a batch opens: looks at that port alone, not the
// whole table (which made opening 100 ports read 10,000 table entries).
bool isChipPort(int comNumber) {
    const std::optional<PresentPort> port = readPresentPort(portTableDirectory(), sysfsRoot(), comNumber);
    return port && isChip(*port);
}

std::vector<int> listChipPorts() {
    std::vector<int> numbers;
    for (const PresentPort& port : presentPorts())
        if (isChip(port)) numbers.push_back(port.comNumber);
    return numbers;
}

}  // namespace qv
