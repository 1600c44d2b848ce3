/*
 * Keeps the one process-wide line source and asks it for a port's line; while none is set, every
 * port is opened on its device.
 */
#include "serial/port_line.h"

#include <utility>

namespace qv {

namespace {

PortLineSource& lineSource() {
    static PortLineSource source;
    return source;
}

}  // namespace

void setPortLineSource(PortLineSource source) { lineSource() = std::move(source); }

std::shared_ptr<PortLine> portLineFor(int portNumber) {
    const PortLineSource& source = lineSource();
    return source ? source(portNumber) : nullptr;
}

}  // namespace qv
