#include "serial/port_name_order.h"

#include "serial/port_table.h"

#include <tuple>

namespace qv {

bool PortNameOrder::operator()(const std::string& a, const std::string& b) const {
    const int na = parsePortName(a);
    const int nb = parsePortName(b);
    // Equal numbers ("COM3", "com3") are still told apart by their bytes.
    return std::forward_as_tuple(na == 0, na, a) < std::forward_as_tuple(nb == 0, nb, b);
}

}  // namespace qv
