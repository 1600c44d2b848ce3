#pragma once
// The channel rows as binding ports to them needs them: each row's port
// choice, and the port box and status that show the binding.
#include "serial/port_name_order.h"

#include <string>

namespace qv {

// The item every port box lists first.
inline constexpr const char* kUsbChoice = "USB";

class PortRows {
public:
    virtual ~PortRows() = default;

    virtual int count() const = 0;
    virtual bool hasSelection(int row) const = 0;
    // The row chose "USB": whichever chip port comes.
    virtual bool choosesUsb(int row) const = 0;
    virtual std::string rowPortText(int row) const = 0;
    // The number in the row's port text; 0 without digits ("USB" gives 0).
    virtual int rowPortNumber(int row) const = 0;
    // The box lists "USB" then `ports`.
    virtual void fillPortBox(int row, const PortNameSet& ports) = 0;
    // Item `item` of the box becomes the row's choice; -1 clears it.
    virtual void selectPortItem(int row, int item) = 0;
    // Gives row r the r-th port of `ports`, for the first min(count, ports)
    // rows. Returns how many rows were given one.
    virtual int assignPortsInOrder(int count, const PortNameSet& ports) = 0;
    // The port a "USB" row is downloading through now.
    virtual void setBoundPort(int row, const std::string& port) = 0;
    virtual void setRowStatus(int row, const std::string& text) = 0;
};

}  // namespace qv
