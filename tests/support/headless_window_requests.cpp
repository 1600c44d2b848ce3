/*
 * Reports whether any recorded request is a close, wherever it falls in the order.
 */
#include "support/headless_window_requests.h"

#include <algorithm>

namespace qv {

bool HeadlessWindowRequests::closeRequested() const {
    return std::any_of(requests_.begin(), requests_.end(), [](const Request& r) { return r.kind == Request::Close; });
}

}  // namespace qv
