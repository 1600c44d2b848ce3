/*
 * Keeps one claim per COM number and ends claims lazily: a check that meets a different identity
 * erases the claim, and a fresh listing erases the claims whose numbers are absent.
 */
#include "ports/chip_port_claims.h"

#include <algorithm>

namespace qv {

bool ChipPortClaims::holds(const PresentPort& port) {
    const auto claim = claims_.find(port.comNumber);
    if (claim == claims_.end()) return false;
    if (claim->second == port.identity) return true;
    // Under this number there is now a different device, so the claim is erased and a later claim
    // can take the number.
    claims_.erase(claim);
    return false;
}

void ChipPortClaims::forgetGone(const std::vector<PresentPort>& present) {
    std::erase_if(claims_, [&present](const auto& claim) {
        return std::none_of(present.begin(), present.end(),
                            [&claim](const PresentPort& port) { return port.comNumber == claim.first; });
    });
}

}  // namespace qv
