#pragma once
// Putting ports into the rows' port boxes at start-up from the rows' port
// choice remembered in the configuration ("COM3|-|COM10").
#include "ui/channel_rows.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// Ports given to rows: (port name, row index), in the order given.
using AssignedPorts = std::vector<std::pair<std::string, int>>;

// Position (from 0) of `name` in `ports`, compared without regard to case;
// -1 when absent.
int portIndexInList(const std::string& name, const PortNameSet& ports);

// Whether `assigned` holds `name`, compared exactly.
bool isPortAssigned(const AssignedPorts& assigned, const std::string& name);

// Gives row i the port named by piece i of `enableCom` when that port is in
// `ports` now, or the "USB" choice for a piece "USB" ("-" and absent ports
// leave the row alone), then gives each of the first min(count, size of
// ports) rows still without a port or "USB" the first port not yet given to
// a row. Every port given is appended to `assigned`,
// under its name in `ports`. Pieces beyond the last row are ignored.
void restoreRowPorts(ChannelRows& rows, int count, const PortNameSet& ports, const std::string& enableCom,
                     AssignedPorts& assigned);

// The pieces of an enableCOM value: split at every "|"; an empty text after
// the last "|" is no piece.
std::vector<std::string> splitEnableCom(const std::string& enableCom);

}  // namespace qv
