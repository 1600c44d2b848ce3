#pragma once
// The window thread: posted messages and numbered timers, delivered one at a
// time on the thread that drives the loop. Other threads reach the window
// thread only through post() and postBatched().
//
// Three drivers share this one object:
//  - run(): a plain blocking loop on the real clock (command-line mode);
//  - the Qt event loop, through wakeFd(), nextDeadlineMs() and dispatchDue();
//  - tests, through a VirtualClock and advanceBy()/advanceTo()/runUntilIdle().
//
// Timing rules, the same for every driver:
//  - A timer set with period P at time t is due at t + P, then every P after
//    its previous deadline. A tick that comes too late to keep that rhythm is
//    not made up with a burst: the next deadline becomes the firing time + P.
//  - A period of 0 counts as 1 ms, so no timer can keep the loop busy.
//  - Posted messages come before timers: a due timer fires only when no
//    posted message is waiting, including messages posted by the handlers of
//    the same round. Only a timer overdue by ten seconds or more may fire ahead
//    of messages posted after it fell due, so a flood cannot stop it for ever.
//  - Timers due at the same time fire in the order they were (re)armed.
//  - A killed timer never fires afterwards, even if it was already due.
//  - Once quit() has been asked for, nothing more is delivered.
// Handlers may post messages, set and kill any timer (the firing one too) and
// change the handlers. An exception thrown by a handler leaves the loop
// consistent and propagates to whoever drove it. dispatchDue() may be
// entered again from inside a handler (a nested event loop, such as a modal
// message box in window mode).
#include "platform/clock.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace qv {

using WParam = std::uintptr_t;
using LParam = std::intptr_t;

class MessageLoop {
public:
    using MessageHandler = std::function<void(unsigned message, WParam wParam, LParam lParam)>;
    using TimerHandler = std::function<void(int timerId)>;

    explicit MessageLoop(const Clock& clock = steadyClock());
    // Virtual time: only a loop built on a VirtualClock can advance it.
    explicit MessageLoop(VirtualClock& clock);
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    void setMessageHandler(MessageHandler handler);
    void setTimerHandler(TimerHandler handler);
    // Called when a round of run() or dispatchDue() begins, and when it ends
    // before the loop waits again, also when a handler throws; a round
    // entered inside another (a nested loop) gets its own pair. What the
    // handlers leave for later (log lines, say) can be written once a round.
    void setRoundHandlers(std::function<void()> begins, std::function<void()> ends);

    // How run() waits while it has nothing to deliver: until wakeFd is
    // readable or timeoutMs passed (-1: no limit). It may do other work
    // meanwhile and return early; what it posts to this loop itself needs no
    // wake-up, as run() looks at the queue next. False: it waited for
    // nothing, and run() polls wakeFd itself. Unset: run() polls.
    using IdleWait = std::function<bool(int wakeFd, int timeoutMs)>;
    void setIdleWait(IdleWait wait);

    // Any thread. Messages are delivered in the order they were posted.
    // Messages still queued when the loop is destroyed are dropped unseen.
    void post(unsigned message, WParam wParam = 0, LParam lParam = 0);
    // Any thread. Queues like post() but leaves the loop asleep: a sender
    // with a burst of messages queues them all and then calls wake() once.
    void postBatched(unsigned message, WParam wParam = 0, LParam lParam = 0);
    void wake();
    // Any thread. For messages that count something: while one of this kind
    // and wParam posted this way is still queued, adds one to its lParam (the
    // count, 1 for a message posted once) instead of queueing another.
    void postCoalesced(unsigned message, WParam wParam);
    // Window thread only. Takes every queued message out of the loop, quit
    // or not, and hands each to `release` (not to the message handler), so
    // whatever a message owns is freed when its sender is gone.
    void releaseQueued(const MessageHandler& release);

    // Window thread only. Starting a running timer re-arms it with the new
    // period from now; a timer fires every period until it is killed.
    void setTimer(int timerId, std::uint32_t periodMs);
    void killTimer(int timerId);
    bool isTimerRunning(int timerId) const;

    // Ends run() once the handler that asked has returned. Any thread.
    void quit(int exitCode = 0);
    bool quitRequested() const;
    int exitCode() const;

    // Headless driver: blocks, delivering messages and timers, until quit().
    // Returns the exit code. Needs a clock that moves by itself: a loop on a
    // VirtualClock throws std::logic_error here.
    int run();

    // Pieces for a foreign event loop (and for run()).
    // Readable after post(), after quit(), and after setTimer() made the
    // earliest deadline earlier; dispatchDue() clears it. While run() is
    // inside a round (delivering), posts leave it as it is: run() takes them
    // before it sleeps, so a loop nested in one of run()'s handlers must call
    // dispatchDue() rather than wait for it. A foreign loop
    // watches it and, after each dispatchDue(), re-arms its single-shot timer
    // for nextDeadlineMs().
    int wakeFd() const;
    std::optional<std::uint64_t> nextDeadlineMs() const;  // earliest timer, clock time
    // Messages posted so far, then the timers due by now (each at most once)
    // while no message is waiting; leaves the wake-up set when messages
    // remain, so the driver comes straight back.
    void dispatchDue();
    const Clock& clock() const;

    // Virtual time (tests): moves the VirtualClock given at construction
    // step by step to each timer deadline up to the target, in deadline
    // order, and fires that timer there. Posted messages, including those
    // posted by handlers, are delivered before each timer (messages first at
    // each instant) and once more at the target. Time never goes backwards:
    // a target in the past only delivers messages. Throws std::logic_error
    // on a loop not built on a VirtualClock.
    void advanceBy(std::uint64_t ms);
    void advanceTo(std::uint64_t clockMs);
    // Delivers posted messages (including those posted by handlers) and the
    // timers due at the current time, without moving time.
    void runUntilIdle();

private:
    void dispatchRound();  // dispatchDue without leaving the wake-up set

    struct Impl;
    Impl* impl_;
};

}  // namespace qv
