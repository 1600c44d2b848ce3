#pragma once
// Which serial ports exist: all ports on USB, and the chips' own USB ports
// among them, read from the port table ports/ beside the program.
#include "ports/present_ports.h"
#include "serial/port_name_order.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Whether a present port is taken (open in a channel record, or claimed).
using PortTakenCheck = std::function<bool(const PresentPort& port)>;

// Adds the names of the present ports that sit on USB (UART adapters on USB
// and chip ports alike) to `names`; names already there stay. USB serial
// devices found by udev that have no link yet get one first.
void listUsbSerialPorts(PortNameSet& names);

// The present chip ports, by COM number.
std::vector<PresentPort> listPresentChipPorts();

// The first chip port, by COM number, that is not taken; 0 when there is
// none.
int findFreeChipPort(const PortTakenCheck& isTaken);

bool isChipPort(int comNumber);
bool isChipPort(const PresentPort& port);

// The port COM<comNumber> as present now; nothing when it is not.
std::optional<PresentPort> findPresentPort(int comNumber);

// The COM numbers of the present chip ports, in ascending order.
std::vector<int> listChipPorts();

}  // namespace qv
