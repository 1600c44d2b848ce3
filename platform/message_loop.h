#pragma once
// The window thread: posted messages and numbered timers, delivered one at a
// time on the thread that drives the loop. Reader threads reach the window
// thread only through post().
//
// Three drivers share this one object:
//  - run(): a plain blocking loop on the real clock (command-line mode);
//  - the Qt event loop, through wakeFd(), nextDeadlineMs() and dispatchDue();
//  - tests, through a VirtualClock and advanceBy()/advanceTo()/runUntilIdle().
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

    // Any thread. Messages are delivered in the order they were posted.
    void post(unsigned message, WParam wParam = 0, LParam lParam = 0);

    // Window thread only. Starting a running timer re-arms it with the new
    // period from now; a timer fires every period until it is killed.
    void setTimer(int timerId, std::uint32_t periodMs);
    void killTimer(int timerId);
    bool isTimerRunning(int timerId) const;

    // Ends run() once the handler that asked has returned.
    void quit(int exitCode = 0);
    bool quitRequested() const;
    int exitCode() const;

    // Headless driver: blocks, delivering messages and timers, until quit().
    int run();

    // Pieces for a foreign event loop (and for run()).
    int wakeFd() const;                           // readable after post()
    std::optional<std::uint64_t> nextDeadlineMs() const;  // earliest timer, clock time
    void dispatchDue();                           // messages posted so far, then due timers

    // Virtual time (tests): moves the VirtualClock given at construction,
    // firing every timer at its deadline in deadline order and delivering
    // posted messages as they come, without sleeping.
    void advanceBy(std::uint64_t ms);
    void advanceTo(std::uint64_t clockMs);
    // Delivers posted messages (including those posted by handlers) without
    // moving time.
    void runUntilIdle();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace qv
