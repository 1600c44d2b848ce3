/*
 * Computes when bytes on a serial line finish at ten bit times a byte, and hands out send slots
 * that start no earlier than the last slot ended.
 */
#include "sim/line_pacer.h"

#include <algorithm>

namespace qv::sim {

namespace {
constexpr long long kBitNanoseconds = 1'000'000'000LL * 10;  // 10 bits a byte
}

TimePoint LinePacer::byteDone(TimePoint start, std::size_t index) const {
    if (!paced()) return start;
    const long long bytes = static_cast<long long>(index) + 1;
    // Example: at 115200 baud, byte 0 ends 86805 ns after start.
    return start + std::chrono::nanoseconds(bytes * kBitNanoseconds / baud_);
}

TimePoint LinePacer::reserve(std::size_t count, TimePoint earliest) {
    const TimePoint start = std::max(free_, earliest);
    if (paced() && count > 0)
        free_ = byteDone(start, count - 1);
    else
        free_ = start;
    return start;
}

}  // namespace qv::sim
