/*
 * Answers questions about which ports exist by reading the port table. Listings read the whole
 * table, while per-number lookups read only one entry. A chip port is a present port whose USB id
 * satisfies isChipUsbId.
 */
#include "ports/port_enumeration.h"

#include "ports/usb_serial_links.h"
#include "serial/port_table.h"

namespace qv {

namespace {

std::vector<PresentPort> presentPorts() { return readPresentPorts(portTableDirectory(), sysfsRoot()); }

}  // namespace

bool isChipPort(const PresentPort& port) { return port.usbId && isChipUsbId(*port.usbId); }

void listUsbSerialPorts(PortNameSet& names) {
    // Devices found by udev are linked first, so ports that have just appeared are already in the
    // table when it is read.
    linkUsbSerialDevices(portTableDirectory());
    for (const PresentPort& port : presentPorts())
        if (port.usbId) names.insert(port.name);
}

std::vector<PresentPort> listPresentChipPorts() {
    std::vector<PresentPort> chips;
    for (PresentPort& port : presentPorts())
        if (isChipPort(port)) chips.push_back(std::move(port));
    return chips;
}

// Ports are tried in ascending COM number, the order readPresentPorts returns. An empty isTaken
// treats every port as free.
int findFreeChipPort(const PortTakenCheck& isTaken) {
    for (const PresentPort& port : listPresentChipPorts())
        if (!(isTaken && isTaken(port))) return port.comNumber;
    // 0 can serve as "none" because a name that parses to 0 is never read as a port.
    return 0;
}

// Asked for every port a batch opens: looks at that port alone, not the
// whole table (which made opening 100 ports read 10,000 table entries).
std::optional<PresentPort> findPresentPort(int comNumber) {
    return readPresentPort(portTableDirectory(), sysfsRoot(), comNumber);
}

bool isChipPort(int comNumber) {
    const std::optional<PresentPort> port = findPresentPort(comNumber);
    return port && isChipPort(*port);
}

std::vector<int> listChipPorts() {
    std::vector<int> numbers;
    for (const PresentPort& port : listPresentChipPorts()) numbers.push_back(port.comNumber);
    return numbers;
}

}  // namespace qv
