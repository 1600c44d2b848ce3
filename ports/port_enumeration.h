#pragma once
// Which serial ports exist: all ports on USB, and the chips' own USB ports
// among them, read from the port table ports/ beside the program.
#include "serial/port_name_order.h"

#include <functional>
#include <string>
#include <vector>

namespace qv {

// Whether a channel record has its port open on the given COM number.
using PortOpenCheck = std::function<bool(int comNumber)>;

// Adds the names of the present ports that sit on USB (UART adapters on USB
// and chip ports alike) to `names`; names already there stay. USB serial
// devices found by udev that have no link yet get one first.
void listUsbSerialPorts(PortNameSet& names);

// The first chip port, by COM number, that no channel record has open;
// 0 when there is none.
int findFreeChipPort(const PortOpenCheck& isOpenInRecords);

bool isChipPort(int comNumber);

// The COM numbers of the present chip ports, in ascending order.
std::vector<int> listChipPorts();

}  // namespace qv
