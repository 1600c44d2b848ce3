#pragma once
// Port names in the order an operator reads them: by COM number, so COM9
// comes before COM10 and COM100; names that are not COM1..COM999 follow, in
// byte order.
#include <set>
#include <string>

namespace qv {

struct PortNameOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

using PortNameSet = std::set<std::string, PortNameOrder>;

}  // namespace qv
