#pragma once
// One direction of a serial line at a given baud rate: 10 bits a byte. Times
// are computed from the start of a run, so rounding and late wake-ups never
// add up over a long transfer.
#include "sim/host_frame_reader.h"

#include <cstddef>

namespace qv::sim {

class LinePacer {
public:
    explicit LinePacer(long baud) : baud_(baud) {}

    bool paced() const { return baud_ > 0; }
    // The moment byte `index` (from 0) of a run starting at `start` is through.
    TimePoint byteDone(TimePoint start, std::size_t index) const;
    // Takes the line for `count` bytes, no sooner than `earliest` and not
    // before what was reserved earlier has gone; returns the run's start.
    TimePoint reserve(std::size_t count, TimePoint earliest);
    void reset() { free_ = TimePoint{}; }

private:
    long baud_;
    TimePoint free_{};
};

}  // namespace qv::sim
