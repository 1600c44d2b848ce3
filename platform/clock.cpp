#include "platform/clock.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

namespace qv {

std::uint64_t SteadyClock::nowMs() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

SteadyClock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

namespace {

std::atomic<const Clock*> tickClock{nullptr};

LocalTime systemLocalTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Log lines are stamped many times a second: the calendar parts are
    // worked out once per second and thread.
    thread_local time_t partsSecond = -1;
    thread_local tm parts{};
    if (ts.tv_sec != partsSecond) {
        localtime_r(&ts.tv_sec, &parts);
        partsSecond = ts.tv_sec;
    }
    LocalTime t;
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.millisecond = static_cast<int>(ts.tv_nsec / 1'000'000);
    return t;
}

// The serial I/O thread stamps log lines, so the source is swapped under a lock and
// called through a shared copy.
std::mutex sourceMutex;
std::shared_ptr<const std::function<LocalTime()>> localTimeSource;
// Only tests set a source: without one, a stamp takes no lock.
std::atomic<bool> sourceSet{false};

}  // namespace

std::uint64_t tickCount64() {
    const Clock* clock = tickClock.load(std::memory_order_acquire);
    return clock ? clock->nowMs() : steadyClock().nowMs();
}

void setTickClock(const Clock* clock) { tickClock.store(clock, std::memory_order_release); }

LocalTime localTime() {
    if (!sourceSet.load(std::memory_order_acquire)) return systemLocalTime();
    std::shared_ptr<const std::function<LocalTime()>> source;
    {
        std::lock_guard lock(sourceMutex);
        source = localTimeSource;
    }
    return source ? (*source)() : systemLocalTime();
}

std::int64_t unixTimeMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void setLocalTimeSource(std::function<LocalTime()> source) {
    auto replacement = source ? std::make_shared<const std::function<LocalTime()>>(std::move(source)) : nullptr;
    std::lock_guard lock(sourceMutex);
    sourceSet.store(replacement != nullptr, std::memory_order_release);
    localTimeSource = std::move(replacement);
}

}  // namespace qv
