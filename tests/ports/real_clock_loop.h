#pragma once
// Drives a window thread's message loop on the real clock, as the program's
// own loop does, for tests that run against simulated chips.
#include "platform/clock.h"
#include "platform/message_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <poll.h>

namespace qv::test {

// Runs `loop` until `done` holds or `limit` passes; whether `done` held.
inline bool runLoopUntil(MessageLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        int waitMs = 10;
        if (const auto next = loop.nextDeadlineMs()) {
            const auto now = steadyClock().nowMs();
            waitMs = *next <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(*next - now, 10));
        }
        pollfd fd{loop.wakeFd(), POLLIN, 0};
        poll(&fd, 1, waitMs);
        loop.dispatchDue();
    }
    return true;
}

}  // namespace qv::test
