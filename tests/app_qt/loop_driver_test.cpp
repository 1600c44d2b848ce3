// The Qt event loop driving the window thread's message loop: posted
// messages from other threads, timers at their periods, and both going on
// while a handler holds a modal box open.
#include "app/qt/loop_driver.h"
#include "platform/message_loop.h"
#include "qt_window_support.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// These message numbers only need to differ from each other; the handlers below compare against
// them and nothing else.
constexpr unsigned kPing = 0x7001;
constexpr unsigned kOpenBox = 0x7002;

TEST(QtLoopDriver, DeliversPostsFromOtherThreadsAndFiresTimersAtTheirPeriod) {
    MessageLoop loop;
    int pings = 0;
    int ticks = 0;
    loop.setMessageHandler([&](unsigned message, WParam, LParam) { pings += message == kPing; });
    loop.setTimerHandler([&](int id) {
        // The count stops at five because timer 1 is killed from inside its own fifth tick; the
        // later 60 ms wait checks that the kill held.
        if (id == 1 && ++ticks == 5) {
            loop.killTimer(1);
        }
    });
    QtLoopDriver driver(loop);
    QElapsedTimer elapsed;  // from the arming: the posting below may take a while
    elapsed.start();
    // Armed before the poster thread starts, so the period is measured from here and not from when
    // posting ends.
    loop.setTimer(1, 20);
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i) loop.post(kPing);
    });
    // Joining before any Qt events run means all 1000 posts are queued before the loop delivers
    // the first of them.
    poster.join();

    ASSERT_TRUE(test::processEventsUntil([&] { return pings == 1000 && ticks == 5; }, 5'000));
    // Five ticks of 20 ms take about 100 ms; 5 ms of slack allows for timer rounding.
    EXPECT_GE(elapsed.elapsed(), 5 * 20 - 5);
    // Killed: no sixth tick.
    test::processEventsUntil([] { return false; }, 60);
    EXPECT_EQ(ticks, 5);
}

TEST(QtLoopDriver, MessagesPostedDuringALongHandlerComeBeforeADueTimer) {
    MessageLoop loop;
    std::vector<std::string> order;
    loop.setMessageHandler([&](unsigned message, WParam, LParam) {
        order.push_back("M" + std::to_string(message));
        if (message == 1) {
            // Message 2 is posted from another thread while the handler for 1 is still running,
            // and the sleep lets timer 7 (10 ms) come due meanwhile; the expected order puts the
            // queued post ahead of the due timer.
            std::thread([&loop] { loop.post(2); }).join();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    loop.setTimerHandler([&](int id) {
        order.push_back("T" + std::to_string(id));
        // Killing the timer on its first tick keeps the order at exactly three entries.
        loop.killTimer(id);
    });
    QtLoopDriver driver(loop);
    loop.setTimer(7, 10);
    loop.post(1);
    ASSERT_TRUE(test::processEventsUntil([&] { return order.size() == 3; }, 5'000));
    EXPECT_EQ(order, (std::vector<std::string>{"M1", "M2", "T7"}));
}

TEST(QtLoopDriver, KeepsDeliveringWhileAHandlerHoldsAModalBoxOpen) {
    MessageLoop loop;
    int ticksDuringBox = 0;
    bool boxOpen = false;
    int pingsDuringBox = 0;
    loop.setMessageHandler([&](unsigned message, WParam, LParam) {
        if (message == kOpenBox) {
            // What a modal box does: an event loop of its own until it closes.
            boxOpen = true;
            // Posted before the nested loop starts, so it can only be delivered through the box's
            // own event loop; exactly one such ping is expected.
            loop.post(kPing);
            QEventLoop box;
            // The box closes itself after 150 ms, which at a 10 ms period leaves room for the five
            // or more ticks checked below.
            QTimer::singleShot(150, &box, &QEventLoop::quit);
            box.exec();
            boxOpen = false;
        } else if (message == kPing && boxOpen) {
            ++pingsDuringBox;
        }
    });
    loop.setTimerHandler([&](int) { ticksDuringBox += boxOpen; });
    QtLoopDriver driver(loop);
    loop.setTimer(1, 10);
    loop.post(kOpenBox);
    ASSERT_TRUE(test::processEventsUntil([&] { return ticksDuringBox > 0 && !boxOpen; }, 5'000));
    EXPECT_GE(ticksDuringBox, 5);
    EXPECT_EQ(pingsDuringBox, 1);
}

TEST(QtLoopDriver, ReportsAQuitOnce) {
    MessageLoop loop;
    QtLoopDriver driver(loop);
    int quits = 0;
    int code = -1;
    QObject::connect(&driver, &QtLoopDriver::quitRequested, [&](int exitCode) {
        ++quits;
        code = exitCode;
    });
    loop.quit(3);
    ASSERT_TRUE(test::processEventsUntil([&] { return quits > 0; }, 2'000));
    // A post after the quit must not bring a second quitRequested.
    loop.post(kPing);
    test::processEventsUntil([] { return false; }, 50);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(code, 3);
}

}  // namespace
}  // namespace qv
