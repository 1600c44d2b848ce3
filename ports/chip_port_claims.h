#pragma once
// The chip ports of a batch that rows have opened. A chip port is a row's from
// its first open until the port is seen gone, whatever the row does
// meanwhile: a chip whose port was closed (its download ended or failed, its
// row in the gap or gone on to another chip) is still in its socket until
// it resets or is pulled, and opening it for another row would download it
// twice or fail it falsely when it drops off the bus after all.
#include "ports/present_ports.h"

#include <map>
#include <optional>
#include <vector>

namespace qv {

class ChipPortClaims {
public:
    void clear() { claims_.clear(); }
    // `port` has just been opened for `row`.
    void claim(const PresentPort& port) { claims_[port.comNumber] = port.identity; }
    // Whether `port`, as it is present now, is the port claimed under its
    // number. A claim whose number has since come to name another device
    // ends here: the claimed port went and this is a new one.
    bool holds(const PresentPort& port);
    // Ends the claims of the ports not among `present` (listed just now).
    void forgetGone(const std::vector<PresentPort>& present);
    // COM<comNumber> was seen absent: its claim ends.
    void release(int comNumber) { claims_.erase(comNumber); }
    bool isClaimed(int comNumber) const { return claims_.count(comNumber) != 0; }
    // The identity COM<comNumber> was claimed with; none when unclaimed.
    std::optional<PortIdentity> identityOf(int comNumber) const {
        const auto claim = claims_.find(comNumber);
        if (claim == claims_.end()) return std::nullopt;
        return claim->second;
    }

private:
    std::map<int, PortIdentity> claims_;
};

}  // namespace qv
