/*
 * Tests the clock layer: a steady millisecond clock, a tick count that can be pointed at a
 * VirtualClock with setTickClock and given back to the steady clock with nullptr, and a local-time
 * reader that can be replaced by a fixed source and restored with an empty function. The installed
 * sources are global, so each test puts the default back before it ends.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace qv {
namespace {

TEST(Clock, SteadyClockMovesForwardInMilliseconds) {
    const std::uint64_t before = steadyClock().nowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::uint64_t after = steadyClock().nowMs();
    // The difference is unsigned, so the upper bound also catches a clock that went backwards;
    // 5000 ms leaves room for a slow scheduler.
    EXPECT_GE(after - before, 30u);
    EXPECT_LT(after - before, 5000u);
}

TEST(Clock, TickCountFollowsTheInstalledClock) {
    VirtualClock clock(42);
    setTickClock(&clock);
    EXPECT_EQ(tickCount64(), 42u);
    clock.advance(5000);
    EXPECT_EQ(tickCount64(), 5042u);

    // With nullptr the tick count follows the steady clock again; it is read after `steady`, so it
    // is at least that value.
    setTickClock(nullptr);
    const std::uint64_t steady = steadyClock().nowMs();
    EXPECT_GE(tickCount64(), steady);
    EXPECT_LT(tickCount64(), steady + 5000);
}

TEST(Clock, LocalTimeComesFromTheInstalledSource) {
    setLocalTimeSource([] { return LocalTime{2024, 3, 7, 9, 5, 3, 45}; });
    const LocalTime fixed = localTime();
    EXPECT_EQ(fixed.year, 2024);
    EXPECT_EQ(fixed.month, 3);
    EXPECT_EQ(fixed.day, 7);
    EXPECT_EQ(fixed.hour, 9);
    EXPECT_EQ(fixed.minute, 5);
    EXPECT_EQ(fixed.second, 3);
    EXPECT_EQ(fixed.millisecond, 45);

    // An empty function puts the system's local time back as the source.
    setLocalTimeSource({});
    const std::time_t now = std::time(nullptr);
    std::tm expected{};
    localtime_r(&now, &expected);
    const LocalTime real = localTime();
    // Month and year are 1-based and full, unlike struct tm's.
    EXPECT_EQ(real.year, expected.tm_year + 1900);
    EXPECT_EQ(real.month, expected.tm_mon + 1);
    EXPECT_GE(real.millisecond, 0);
    EXPECT_LE(real.millisecond, 999);
}

}  // namespace
}  // namespace qv
