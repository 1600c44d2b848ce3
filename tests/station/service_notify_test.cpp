// Watchdog pings come from the window thread's own loop: while a handler
// holds the loop, none is sent; once it turns again, they come again.
#include "platform/message_loop.h"
#include "platform/service_notify.h"
#include "station_process.h"

#include <cstdlib>

namespace qv {
namespace {

using namespace test;

TEST(ServiceNotify, WatchdogPingsStopWhileTheLoopIsHeld) {
    TempDir scratch;
    NotifySocket manager(scratch.file("notify"));
    ::setenv("NOTIFY_SOCKET", scratch.file("notify").c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    struct Unset {
        ~Unset() {
            ::unsetenv("NOTIFY_SOCKET");
            ::unsetenv("WATCHDOG_USEC");
        }
    } unsetAtEnd;
    const ServiceNotifier notifier;
    ASSERT_TRUE(notifier.enabled());
    ASSERT_EQ(notifier.watchdogPingMs(), 100u);

    constexpr int kTimer = 1;
    constexpr unsigned kHold = 0x4242;
    MessageLoop loop;
    loop.setTimerHandler([&](int) { notifier.watchdog(); });
    std::chrono::steady_clock::time_point heldFrom, heldUntil;
    loop.setMessageHandler([&](unsigned message, WParam, LParam) {
        if (message != kHold) return;
        heldFrom = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        heldUntil = std::chrono::steady_clock::now();
    });
    loop.setTimer(kTimer, notifier.watchdogPingMs());
    std::thread poster([&] {
        std::this_thread::sleep_for(600ms);
        loop.post(kHold);
        std::this_thread::sleep_for(1600ms);
        loop.quit();
    });
    loop.run();
    poster.join();

    int before = 0, during = 0, after = 0;
    for (const auto& ping : manager.messages("WATCHDOG=1")) {
        // A ping sent just as the hold began may still be on its way.
        if (ping.at < heldFrom + 20ms)
            ++before;
        else if (ping.at < heldUntil)
            ++during;
        else
            ++after;
    }
    EXPECT_GE(before, 3);
    EXPECT_EQ(during, 0);
    EXPECT_GE(after, 3);
}

}  // namespace
}  // namespace qv
