#include "platform/message_loop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

constexpr std::uint64_t kStart = 1'000'000;

// Records every delivery as "T<id>@<ms since start>" or "M<message>@<ms>".
class VirtualLoopTest : public ::testing::Test {
protected:
    VirtualLoopTest() {
        loop.setTimerHandler([this](int id) {
            record("T" + std::to_string(id));
            if (auto hook = timerHooks.find(id); hook != timerHooks.end()) hook->second();
        });
        loop.setMessageHandler([this](unsigned message, WParam, LParam) {
            record("M" + std::to_string(message));
            if (auto hook = messageHooks.find(message); hook != messageHooks.end()) hook->second();
        });
    }

    void record(const std::string& what) { events.push_back(what + "@" + std::to_string(clock.nowMs() - kStart)); }

    std::vector<std::string> take() { return std::exchange(events, {}); }

    static bool readable(int fd) {
        pollfd pfd{fd, POLLIN, 0};
        return ::poll(&pfd, 1, 0) == 1;
    }

    VirtualClock clock{kStart};
    MessageLoop loop{clock};
    std::vector<std::string> events;
    std::map<int, std::function<void()>> timerHooks;
    std::map<unsigned, std::function<void()>> messageHooks;
};

using Events = std::vector<std::string>;

TEST_F(VirtualLoopTest, TimerFiresEveryPeriodUntilKilled) {
    loop.setTimer(7, 100);
    loop.advanceBy(350);
    EXPECT_EQ(take(), (Events{"T7@100", "T7@200", "T7@300"}));
    EXPECT_EQ(clock.nowMs(), kStart + 350);

    loop.killTimer(7);
    EXPECT_FALSE(loop.isTimerRunning(7));
    loop.advanceBy(1000);
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(loop.nextDeadlineMs().has_value());
}

TEST_F(VirtualLoopTest, RearmingRestartsThePeriodFromNow) {
    loop.setTimer(1, 100);
    loop.advanceBy(60);
    loop.setTimer(1, 100);  // same period: pushed back
    loop.advanceBy(150);
    loop.setTimer(1, 30);  // new period takes over at once
    loop.advanceBy(70);
    EXPECT_EQ(take(), (Events{"T1@160", "T1@240", "T1@270"}));
}

TEST_F(VirtualLoopTest, TimersFireInDeadlineOrderAndTiesInArmingOrder) {
    loop.setTimer(3, 30);
    loop.setTimer(1, 20);
    loop.setTimer(2, 50);
    loop.advanceBy(60);
    // At 60 both are due: 3 was armed before 1.
    EXPECT_EQ(take(), (Events{"T1@20", "T3@30", "T1@40", "T2@50", "T3@60", "T1@60"}));

    loop.killTimer(1);
    loop.killTimer(2);
    loop.killTimer(3);
    loop.setTimer(5, 10);
    loop.setTimer(4, 10);
    loop.setTimer(6, 10);
    loop.setTimer(5, 10);  // re-armed last, so it now comes after the others
    loop.advanceBy(20);
    EXPECT_EQ(take(), (Events{"T4@70", "T6@70", "T5@70", "T4@80", "T6@80", "T5@80"}));
}

TEST_F(VirtualLoopTest, HandlerMayKillAnotherTimerThatIsAlreadyDue) {
    timerHooks[1] = [this] { loop.killTimer(2); };
    loop.setTimer(1, 10);
    loop.setTimer(2, 10);
    loop.advanceBy(50);
    EXPECT_EQ(take(), (Events{"T1@10", "T1@20", "T1@30", "T1@40", "T1@50"}));
}

TEST_F(VirtualLoopTest, HandlerMayKillOrRearmTheFiringTimer) {
    timerHooks[1] = [this] { loop.killTimer(1); };  // one-shot, like a gap timer
    timerHooks[2] = [this] { loop.setTimer(2, 25); };
    loop.setTimer(1, 10);
    loop.setTimer(2, 5);
    loop.advanceBy(60);
    EXPECT_EQ(take(), (Events{"T2@5", "T1@10", "T2@30", "T2@55"}));
    EXPECT_FALSE(loop.isTimerRunning(1));
    EXPECT_TRUE(loop.isTimerRunning(2));
}

TEST_F(VirtualLoopTest, HandlerMayStartTimersAndPostMessages) {
    // Posted messages come before the next timer, even one due at the same
    // instant; a timer started in a handler counts its period from then.
    timerHooks[1] = [this] {
        loop.post(0x5F4);
        loop.setTimer(9, 15);
        loop.killTimer(1);
    };
    messageHooks[0x5F4] = [this] { loop.post(0x6BC); };
    loop.setTimer(1, 10);
    loop.setTimer(2, 10);
    loop.advanceBy(30);
    EXPECT_EQ(take(), (Events{"T1@10", "M1524@10", "M1724@10", "T2@10", "T2@20", "T9@25", "T2@30"}));
}

TEST_F(VirtualLoopTest, MessagesComeBeforeTimersAndInPostOrder) {
    loop.setTimer(1, 10);
    for (unsigned m = 1; m <= 3; ++m) loop.post(m);
    loop.runUntilIdle();
    EXPECT_EQ(take(), (Events{"M1@0", "M2@0", "M3@0"}));

    loop.post(4);
    loop.advanceBy(10);
    EXPECT_EQ(take(), (Events{"M4@0", "T1@10"}));
}

// Counted messages of one kind and wParam still queued become one, carrying
// the count; one taken out of the queue counts no more. Batched posts wake
// the loop only when asked.
TEST_F(VirtualLoopTest, CountedMessagesCoalesceWhileQueuedAndBatchesWakeOnce) {
    std::vector<std::string> seen;
    loop.setMessageHandler([&](unsigned message, WParam wParam, LParam lParam) {
        seen.push_back(std::to_string(message) + "/" + std::to_string(wParam) + "x" + std::to_string(lParam));
        if (message == 7 && seen.size() == 1) loop.postCoalesced(7, 1);  // posted while its kind is delivered
    });
    loop.postCoalesced(7, 1);
    loop.post(9, 0, 0);
    loop.postCoalesced(7, 2);
    loop.postCoalesced(7, 1);
    loop.postCoalesced(7, 1);
    loop.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"7/1x3", "9/0x0", "7/2x1", "7/1x1"}));

    loop.runUntilIdle();
    EXPECT_FALSE(readable(loop.wakeFd()));
    loop.postBatched(9, 1, 0);
    loop.postBatched(9, 2, 0);
    EXPECT_FALSE(readable(loop.wakeFd()));
    loop.wake();
    EXPECT_TRUE(readable(loop.wakeFd()));
    seen.clear();
    loop.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"9/1x0", "9/2x0"}));
}

TEST_F(VirtualLoopTest, LateTickIsNotMadeUpWithABurst) {
    loop.setTimer(1, 10);
    clock.advance(55);  // time passed without the loop running
    loop.runUntilIdle();
    EXPECT_EQ(take(), (Events{"T1@55"}));
    EXPECT_EQ(loop.nextDeadlineMs(), kStart + 65);
}

TEST_F(VirtualLoopTest, ZeroPeriodCountsAsOneMillisecond) {
    loop.setTimer(1, 0);
    loop.advanceBy(3);
    EXPECT_EQ(take(), (Events{"T1@1", "T1@2", "T1@3"}));
}

TEST_F(VirtualLoopTest, NothingIsDeliveredAfterQuit) {
    messageHooks[2] = [this] { loop.quit(3); };
    loop.setTimer(1, 10);
    loop.post(1);
    loop.post(2);
    loop.post(3);
    loop.advanceBy(100);
    EXPECT_EQ(take(), (Events{"M1@0", "M2@0"}));
    EXPECT_TRUE(loop.quitRequested());
    EXPECT_EQ(loop.exitCode(), 3);
}

// What a message owns must be freed even when the loop ended with it queued.
TEST_F(VirtualLoopTest, ReleaseQueuedTakesEveryMessageEvenAfterQuit) {
    loop.post(1);
    loop.post(2, 20, 200);
    loop.quit();
    std::vector<std::pair<unsigned, LParam>> released;
    loop.releaseQueued([&](unsigned message, WParam, LParam lParam) { released.emplace_back(message, lParam); });
    EXPECT_EQ(released, (std::vector<std::pair<unsigned, LParam>>{{1, 0}, {2, 200}}));
    EXPECT_TRUE(take().empty()) << "the handler sees none of them";
    loop.releaseQueued([&](unsigned, WParam, LParam) { FAIL() << "the queue is left empty"; });
}

TEST_F(VirtualLoopTest, ThrowingHandlerLeavesTheLoopUsable) {
    bool thrown = false;
    timerHooks[1] = [&thrown] {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("handler failed");
        }
    };
    loop.setTimer(1, 10);
    loop.post(5);
    EXPECT_THROW(loop.advanceBy(25), std::runtime_error);
    EXPECT_EQ(clock.nowMs(), kStart + 10);
    loop.advanceBy(15);
    EXPECT_EQ(take(), (Events{"M5@0", "T1@10", "T1@20"}));
}

TEST_F(VirtualLoopTest, HandlerMayReplaceItself) {
    loop.setMessageHandler([this](unsigned message, WParam, LParam) {
        loop.setMessageHandler([this](unsigned m, WParam, LParam) { record("second" + std::to_string(m)); });
        record("first" + std::to_string(message));
    });
    loop.post(1);
    loop.post(2);
    loop.runUntilIdle();
    EXPECT_EQ(take(), (Events{"first1@0", "second2@0"}));
}

// The contract a foreign event loop relies on: wakeFd() tells it to call
// dispatchDue(), which delivers what was posted before it and the due timers.
TEST_F(VirtualLoopTest, DispatchDueServesAForeignLoop) {
    EXPECT_FALSE(readable(loop.wakeFd()));
    messageHooks[1] = [this] { loop.post(2); };
    loop.post(1);
    EXPECT_TRUE(readable(loop.wakeFd()));

    loop.dispatchDue();
    EXPECT_EQ(take(), (Events{"M1@0"}));
    EXPECT_TRUE(readable(loop.wakeFd()));  // the message posted by the handler waits
    loop.dispatchDue();
    EXPECT_EQ(take(), (Events{"M2@0"}));
    EXPECT_FALSE(readable(loop.wakeFd()));

    loop.setTimer(1, 50);  // a new earliest deadline must reach the foreign loop
    EXPECT_TRUE(readable(loop.wakeFd()));
    loop.dispatchDue();
    EXPECT_EQ(loop.nextDeadlineMs(), kStart + 50);
    loop.setTimer(2, 80);  // later than the earliest: no need to wake
    EXPECT_FALSE(readable(loop.wakeFd()));

    clock.advance(80);
    loop.dispatchDue();  // both due: each fires once
    EXPECT_EQ(take(), (Events{"T1@80", "T2@80"}));
    EXPECT_EQ(loop.nextDeadlineMs(), kStart + 100);  // 50 + 50, not made up
}

TEST_F(VirtualLoopTest, DispatchDueMayBeEnteredFromAHandler) {
    messageHooks[1] = [this] {
        loop.dispatchDue();  // a nested event loop, as under a modal box
        record("end1");
    };
    loop.post(1);
    loop.post(2);
    loop.runUntilIdle();
    EXPECT_EQ(take(), (Events{"M1@0", "M2@0", "end1@0"}));
}

// A round's handlers run between one begin and one end, also when one of
// them throws; a nested round gets a pair of its own inside.
TEST_F(VirtualLoopTest, RoundHandlersEncloseEachRound) {
    loop.setRoundHandlers([this] { record("begin"); }, [this] { record("end"); });
    messageHooks[2] = [this] { loop.dispatchDue(); };
    messageHooks[4] = [] { throw std::runtime_error("handler failed"); };
    loop.post(1);
    loop.post(2);
    loop.dispatchDue();
    loop.setTimer(7, 10);
    clock.advance(10);
    loop.post(3);
    loop.dispatchDue();
    EXPECT_EQ(take(),
              (Events{"begin@0", "M1@0", "M2@0", "begin@0", "end@0", "end@0", "begin@10", "M3@10", "T7@10", "end@10"}));
    loop.post(4);
    EXPECT_THROW(loop.dispatchDue(), std::runtime_error);
    EXPECT_EQ(take(), (Events{"begin@10", "M4@10", "end@10"}));
}

TEST_F(VirtualLoopTest, SevenHundredTimersKeepTheirRhythm) {
    std::map<int, int> fired;
    std::uint64_t last = 0;
    bool ordered = true;
    loop.setTimerHandler([&](int id) {
        ++fired[id];
        ordered = ordered && clock.nowMs() >= last;
        last = clock.nowMs();
        if (id % 7 == 0) loop.post(static_cast<unsigned>(id));
    });
    int delivered = 0;
    loop.setMessageHandler([&](unsigned, WParam, LParam) { ++delivered; });
    for (int channel = 1; channel <= 100; ++channel) {
        loop.setTimer(channel, 10);
        loop.setTimer(1000 + channel, 100);
        loop.setTimer(3000 + channel, 1000);
        loop.setTimer(4000 + channel, 100);
        loop.setTimer(7000 + channel, 500);
        loop.setTimer(8000 + channel, 20);
        loop.setTimer(9000 + channel, 50);
    }
    loop.advanceBy(10'000);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(fired[1], 1000);
    EXPECT_EQ(fired[1001], 100);
    EXPECT_EQ(fired[3001], 10);
    EXPECT_EQ(fired[7100], 20);
    EXPECT_EQ(fired[8050], 500);
    EXPECT_EQ(fired[9100], 200);
    EXPECT_EQ(fired.size(), 700u);
    EXPECT_GT(delivered, 0);
}

TEST(MessageLoopDrivers, VirtualTimeAndRealTimeDriversAreNotMixedUp) {
    MessageLoop real;
    EXPECT_THROW(real.advanceBy(10), std::logic_error);
    EXPECT_THROW(real.advanceTo(10), std::logic_error);
    VirtualClock clock;
    MessageLoop simulated(clock);
    EXPECT_THROW(simulated.run(), std::logic_error);
}

TEST(MessageLoopDrivers, RunFiresTimersOnTheRealClockAndEndsOnQuit) {
    MessageLoop loop;
    int ticks = 0;
    loop.setTimerHandler([&](int id) {
        if (id == 1 && ++ticks == 3) loop.quit(7);
    });
    loop.setTimer(1, 20);
    loop.setTimer(2, 5);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.run(), 7);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, std::chrono::milliseconds(55));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(MessageLoopDrivers, MessagesFromOtherThreadsArriveInOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    MessageLoop loop;
    std::vector<LParam> lastSeen(kThreads, -1);
    int received = 0;
    bool inOrder = true;
    loop.setMessageHandler([&](unsigned message, WParam thread, LParam counter) {
        inOrder = inOrder && message == 0x5F4 && counter == lastSeen[thread] + 1;
        lastSeen[thread] = counter;
        if (++received == kThreads * kPerThread) loop.quit(0);
    });
    // A watchdog so that a lost wake-up fails the test rather than hanging it.
    loop.setTimerHandler([&](int) { loop.quit(1); });
    loop.setTimer(99, 20'000);

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&loop, t] {
            for (int i = 0; i < kPerThread; ++i) loop.post(0x5F4, static_cast<WParam>(t), i);
        });
    }
    const int code = loop.run();
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(received, kThreads * kPerThread);
    EXPECT_TRUE(inOrder);
}

// A poster that waits for each message to be handled before it posts the
// next catches the loop at every point between a round and its sleep: a
// wake-up lost there would stall the exchange until the watchdog.
TEST(MessageLoopDrivers, PostsRacingTheLoopGoingToSleepAreNeverLeftWaiting) {
    constexpr int kExchanges = 3000;
    MessageLoop loop;
    std::atomic<int> handled{0};
    loop.setMessageHandler([&](unsigned, WParam, LParam counter) {
        if (counter != handled.load()) loop.quit(2);
        if (handled.fetch_add(1) + 1 == kExchanges) loop.quit(0);
    });
    loop.setTimerHandler([&](int) { loop.quit(1); });
    loop.setTimer(99, 20'000);
    std::thread poster([&loop, &handled] {
        for (int i = 0; i < kExchanges; ++i) {
            loop.post(0x5F5, 0, i);
            // Alternately right away and after the loop has gone to sleep.
            while (handled.load() <= i) {
                if (i % 2) std::this_thread::yield();
            }
            if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    EXPECT_EQ(loop.run(), 0);
    poster.join();
    EXPECT_EQ(handled.load(), kExchanges);
}

// A handler that posts and then works past a timer's deadline: on the real
// clock the posted message still comes first, whether it was posted by the
// busy handler itself or by another thread while the handler ran.
TEST(MessageLoopDrivers, MessagesPostedDuringALongHandlerComeBeforeADueTimer) {
    for (const bool fromOtherThread : {false, true}) {
        SCOPED_TRACE(fromOtherThread ? "posted by another thread" : "posted by the handler");
        MessageLoop loop;
        std::vector<std::string> order;
        std::thread poster;
        loop.setMessageHandler([&](unsigned message, WParam, LParam) {
            order.push_back("M" + std::to_string(message));
            if (message != 1) return;
            if (fromOtherThread) {
                poster = std::thread([&loop] { loop.post(2); });
                poster.join();
            } else {
                loop.post(2);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        });
        loop.setTimerHandler([&](int id) {
            order.push_back("T" + std::to_string(id));
            loop.quit(0);
        });
        loop.setTimer(7, 10);
        loop.post(1);
        EXPECT_EQ(loop.run(), 0);
        EXPECT_EQ(order, (std::vector<std::string>{"M1", "M2", "T7"}));
    }
}

// Timers still fire when messages never stop coming: a flood posted faster
// than it is handled holds a due timer back for ten seconds, not for ever.
TEST(MessageLoopDrivers, AFloodOfMessagesDoesNotStopATimerForEver) {
    MessageLoop loop;
    std::atomic<bool> stop{false};
    loop.setMessageHandler(
        [](unsigned, WParam, LParam) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    loop.setTimerHandler([&](int) { loop.quit(0); });
    std::thread flooder([&] {
        while (!stop.load()) {
            for (int i = 0; i < 50; ++i) loop.post(3);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    loop.setTimer(1, 10);
    const auto started = std::chrono::steady_clock::now();
    loop.run();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    stop = true;
    flooder.join();
    EXPECT_GE(elapsed, std::chrono::seconds(10)) << "a backlog of seconds keeps the order";
    EXPECT_LT(elapsed, std::chrono::seconds(15));
}

TEST(MessageLoopDrivers, QuitFromAnotherThreadEndsRun) {
    MessageLoop loop;
    std::thread stopper([&loop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.quit(4);
    });
    EXPECT_EQ(loop.run(), 4);
    stopper.join();
}

}  // namespace
}  // namespace qv
