#pragma once
// Time sources: the millisecond tick that time-outs and durations are measured
// with, and the local wall-clock time that log stamps are made from. Both can be
// replaced in tests.
#include <atomic>
#include <cstdint>
#include <functional>

namespace qv {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary fixed point; never goes backwards.
    virtual std::uint64_t nowMs() const = 0;
};

// The monotonic system clock.
class SteadyClock final : public Clock {
public:
    std::uint64_t nowMs() const override;
};

// A clock that moves only when told to; tests drive the message loop with it.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::uint64_t startMs = 1'000'000) : now_(startMs) {}
    // Other threads read it when they post to a loop on this clock.
    std::uint64_t nowMs() const override { return now_.load(); }
    void set(std::uint64_t ms) { now_.store(ms); }
    void advance(std::uint64_t ms) { now_ += ms; }

private:
    std::atomic<std::uint64_t> now_;
};

SteadyClock& steadyClock();

// The tick count of the process: steadyClock() unless a test installed another
// clock. Time-outs and durations are measured with it.
std::uint64_t tickCount64();
void setTickClock(const Clock* clock);  // nullptr restores the steady clock

struct LocalTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalTime localTime();
// Milliseconds since 1970-01-01 00:00 UTC, from the system's wall clock.
std::int64_t unixTimeMs();
// Tests fix the wall clock; an empty function restores the system's.
void setLocalTimeSource(std::function<LocalTime()> source);

}  // namespace qv
