#include "platform/message_loop.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qv {

namespace {

struct Message {
    unsigned message;
    WParam wParam;
    LParam lParam;
    std::uint64_t sequence;   // post order; bounds what one dispatch round delivers
    std::uint64_t postedMs;   // clock time of the post: a timer due later waits for it
    bool coalescing = false;  // posted by postCoalesced, still counting
};

// A timer's place in the schedule: by deadline, then by the order it was armed.
struct ScheduleKey {
    std::uint64_t deadline;
    std::uint64_t armOrder;
    int id;
    bool operator<(const ScheduleKey& other) const {
        return std::tie(deadline, armOrder) < std::tie(other.deadline, other.armOrder);
    }
};

struct Timer {
    std::uint32_t periodMs;
    std::uint64_t deadline;
    std::uint64_t armOrder;
};

constexpr std::uint64_t kNoLimit = UINT64_MAX;

// A due timer waits while posted messages are waiting, as a channel's identity
// must stop its sync timer before the timer sends the pattern again. A window
// thread may be seconds behind without anything being wrong (a hundred
// identities arriving together, each converting and hashing a HEX image), and
// every reply queued then must still come before its channel's timers. Only a
// window thread that stays behind longer than that keeps a timer waiting this
// long; then messages posted after the timer fell due no longer hold it back,
// so watchdogs and run limits still fire.
constexpr std::uint64_t kTimerStarvationLimitMs = 10'000;

}  // namespace

struct MessageLoop::Impl {
    Impl(const Clock& c, VirtualClock* v) : clock(c), virtualClock(v) {
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }
    ~Impl() { ::close(wakeFd); }

    const Clock& clock;
    VirtualClock* virtualClock;
    int wakeFd = -1;

    // Shared with posting threads.
    std::mutex queueMutex;
    std::deque<Message> queue;
    // The queued messages postCoalesced still counts into, by kind and wParam
    // (a deque keeps its elements in place while either end changes).
    std::map<std::pair<unsigned, WParam>, Message*> counting;
    std::uint64_t nextSequence = 0;
    bool wakeSignalled = false;  // wakeFd holds a count not yet read
    // run() is inside a round and looks at the queue before it sleeps, so a
    // post needs no wake-up then.
    bool runRoundActive = false;
    // The thread of run() while its idle wait runs: a post it makes there
    // itself is seen when the wait returns, so it needs no wake-up either.
    std::thread::id idleWaiter;
    std::atomic<bool> quitAsked{false};
    std::atomic<int> exitCode{0};

    // Window thread only.
    std::shared_ptr<const MessageHandler> messageHandler;
    std::shared_ptr<const TimerHandler> timerHandler;
    std::shared_ptr<const std::function<void()>> roundBegins;
    std::shared_ptr<const std::function<void()>> roundEnds;
    IdleWait idleWait;
    std::set<ScheduleKey> schedule;
    std::unordered_map<int, Timer> timers;
    std::uint64_t armCounter = 0;
    int dispatchDepth = 0;

    // The count is written under the lock, so wakeSignalled always says
    // whether there is one to read.
    void signalWake() {
        std::lock_guard lock(queueMutex);
        if (wakeSignalled || runRoundActive) return;
        if (idleWaiter == std::this_thread::get_id()) return;
        wakeSignalled = true;
        const std::uint64_t one = 1;
        // Only fails when the counter would overflow, and then it is readable anyway.
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }

    // Clears the wake-up before taking the bound, so a post racing with this
    // either lies below the bound or signals again.
    std::uint64_t takeWake() {
        std::lock_guard lock(queueMutex);
        if (wakeSignalled) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wakeFd, &count, sizeof count);
            wakeSignalled = false;
        }
        return nextSequence;
    }

    // run(): ends a round. True when it may sleep (nothing queued); then
    // posts signal the wake-up again.
    bool endRunRound() {
        std::lock_guard lock(queueMutex);
        if (!queue.empty() || wakeSignalled) return false;
        runRoundActive = false;
        return true;
    }

    // Returns what it was. A dispatch by another driver inside a run() round
    // (a nested loop) clears it meanwhile: that driver waits on wakeFd.
    bool setRunRoundActive(bool active) {
        std::lock_guard lock(queueMutex);
        return std::exchange(runRoundActive, active);
    }

    void setIdleWaiter(std::thread::id waiter) {
        std::lock_guard lock(queueMutex);
        idleWaiter = waiter;
    }

    // Puts runRoundActive back as it was, however the scope ends.
    struct RunRoundRestore {
        Impl& d;
        bool active;
        ~RunRoundRestore() { d.setRunRoundActive(active); }
    };

    bool popMessage(std::uint64_t limit, Message& out) {
        std::lock_guard lock(queueMutex);
        if (queue.empty() || queue.front().sequence >= limit) return false;
        out = queue.front();
        if (out.coalescing) counting.erase({out.message, out.wParam});
        queue.pop_front();
        return true;
    }

    // Stops early, with messages left, when a timer has waited past the
    // starvation limit: a round's backlog must not hold it back any longer.
    void deliverMessages(std::uint64_t limit) {
        Message m{};
        while (!quitAsked.load() && !timerStarved() && popMessage(limit, m)) {
            // A copy keeps the handler alive if it replaces itself.
            auto handler = messageHandler;
            if (handler && *handler) (*handler)(m.message, m.wParam, m.lParam);
        }
    }

    // Whether a message is waiting that must be delivered before the timer
    // due at `deadline` fires.
    bool messageHoldsTimer(std::uint64_t deadline, std::uint64_t now) {
        std::lock_guard lock(queueMutex);
        if (queue.empty()) return false;
        if (queue.front().postedMs <= deadline) return true;
        return now - deadline < kTimerStarvationLimitMs;
    }

    bool timerStarved() {
        if (schedule.empty()) return false;
        const std::uint64_t deadline = schedule.begin()->deadline;
        const std::uint64_t now = clock.nowMs();
        return deadline <= now && now - deadline >= kTimerStarvationLimitMs && !messageHoldsTimer(deadline, now);
    }

    void resignalIfPending() {
        if (quitAsked.load()) return;
        bool pending;
        {
            std::lock_guard lock(queueMutex);
            pending = !queue.empty();
        }
        if (pending) signalWake();
    }

    bool timerDue(std::uint64_t now) const { return !schedule.empty() && schedule.begin()->deadline <= now; }

    // Fires the earliest timer after moving it to its next deadline, so the
    // handler sees a consistent schedule whatever it does.
    void fireEarliest() {
        const ScheduleKey key = *schedule.begin();
        schedule.erase(schedule.begin());
        Timer& timer = timers.at(key.id);
        const std::uint64_t now = clock.nowMs();
        std::uint64_t next = key.deadline + timer.periodMs;
        if (next <= now) next = now + timer.periodMs;  // late: no catch-up burst
        timer.deadline = next;
        schedule.insert({next, key.armOrder, key.id});
        auto handler = timerHandler;
        if (handler && *handler) (*handler)(key.id);
    }

    void requireVirtual() const {
        if (!virtualClock) {
            throw std::logic_error("MessageLoop: virtual time needs a loop built on a VirtualClock");
        }
    }
};

namespace {

struct DispatchScope {
    explicit DispatchScope(int& depth) : depth_(depth) { ++depth_; }
    ~DispatchScope() { --depth_; }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

private:
    int& depth_;
};

// Calls the round handlers around one round; copies keep them alive if a
// handler of the round replaces them.
class RoundScope {
public:
    RoundScope(std::shared_ptr<const std::function<void()>> begins, std::shared_ptr<const std::function<void()>> ends)
        : ends_(std::move(ends)) {
        if (begins && *begins) (*begins)();
    }
    ~RoundScope() {
        if (ends_ && *ends_) (*ends_)();
    }
    RoundScope(const RoundScope&) = delete;
    RoundScope& operator=(const RoundScope&) = delete;

private:
    std::shared_ptr<const std::function<void()>> ends_;
};

}  // namespace

MessageLoop::MessageLoop(const Clock& clock) : impl_(new Impl(clock, nullptr)) {}
MessageLoop::MessageLoop(VirtualClock& clock) : impl_(new Impl(clock, &clock)) {}
MessageLoop::~MessageLoop() { delete impl_; }

void MessageLoop::setMessageHandler(MessageHandler handler) {
    impl_->messageHandler = std::make_shared<const MessageHandler>(std::move(handler));
}

void MessageLoop::setTimerHandler(TimerHandler handler) {
    impl_->timerHandler = std::make_shared<const TimerHandler>(std::move(handler));
}

void MessageLoop::setRoundHandlers(std::function<void()> begins, std::function<void()> ends) {
    impl_->roundBegins = std::make_shared<const std::function<void()>>(std::move(begins));
    impl_->roundEnds = std::make_shared<const std::function<void()>>(std::move(ends));
}

void MessageLoop::setIdleWait(IdleWait wait) { impl_->idleWait = std::move(wait); }

void MessageLoop::post(unsigned message, WParam wParam, LParam lParam) {
    postBatched(message, wParam, lParam);
    impl_->signalWake();
}

void MessageLoop::postBatched(unsigned message, WParam wParam, LParam lParam) {
    std::lock_guard lock(impl_->queueMutex);
    impl_->queue.push_back({message, wParam, lParam, impl_->nextSequence++, impl_->clock.nowMs(), false});
}

void MessageLoop::wake() { impl_->signalWake(); }

void MessageLoop::postCoalesced(unsigned message, WParam wParam) {
    {
        std::lock_guard lock(impl_->queueMutex);
        Message*& counted = impl_->counting[{message, wParam}];
        if (counted != nullptr) {
            ++counted->lParam;
            return;  // the queued message wakes the loop already
        }
        impl_->queue.push_back({message, wParam, 1, impl_->nextSequence++, impl_->clock.nowMs(), true});
        counted = &impl_->queue.back();
    }
    impl_->signalWake();
}

void MessageLoop::releaseQueued(const MessageHandler& release) {
    std::deque<Message> taken;
    {
        std::lock_guard lock(impl_->queueMutex);
        taken.swap(impl_->queue);
        impl_->counting.clear();
    }
    for (const Message& m : taken) release(m.message, m.wParam, m.lParam);
}

void MessageLoop::setTimer(int timerId, std::uint32_t periodMs) {
    Impl& d = *impl_;
    if (periodMs == 0) periodMs = 1;
    auto found = d.timers.find(timerId);
    if (found != d.timers.end()) {
        d.schedule.erase({found->second.deadline, found->second.armOrder, timerId});
    }
    const Timer timer{periodMs, d.clock.nowMs() + periodMs, ++d.armCounter};
    d.timers[timerId] = timer;
    d.schedule.insert({timer.deadline, timer.armOrder, timerId});
    // Outside a dispatch, a foreign loop must learn of an earlier deadline;
    // inside one it re-reads the deadline when the dispatch returns.
    if (d.dispatchDepth == 0 && d.schedule.begin()->id == timerId) d.signalWake();
}

void MessageLoop::killTimer(int timerId) {
    Impl& d = *impl_;
    auto found = d.timers.find(timerId);
    if (found == d.timers.end()) return;
    d.schedule.erase({found->second.deadline, found->second.armOrder, timerId});
    d.timers.erase(found);
}

bool MessageLoop::isTimerRunning(int timerId) const { return impl_->timers.count(timerId) != 0; }

void MessageLoop::quit(int exitCode) {
    impl_->exitCode.store(exitCode);
    impl_->quitAsked.store(true);
    impl_->signalWake();
}

bool MessageLoop::quitRequested() const { return impl_->quitAsked.load(); }
int MessageLoop::exitCode() const { return impl_->exitCode.load(); }

int MessageLoop::run() {
    Impl& d = *impl_;
    if (d.virtualClock) {
        throw std::logic_error("MessageLoop::run needs a real clock; drive virtual time with advanceBy");
    }
    // However run() ends, posts wake whoever drives the loop next.
    const Impl::RunRoundRestore endRounds{d, false};
    while (!d.quitAsked.load()) {
        // Messages posted during a round are taken by the next one at once:
        // no wake-up is written, polled and read for them.
        d.setRunRoundActive(true);
        dispatchRound();
        if (d.quitAsked.load()) break;
        if (!d.endRunRound()) continue;
        int timeoutMs = -1;
        if (auto deadline = nextDeadlineMs()) {
            const std::uint64_t now = d.clock.nowMs();
            const std::uint64_t wait = *deadline > now ? *deadline - now : 0;
            timeoutMs = wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
        }
        if (d.idleWait) {
            d.setIdleWaiter(std::this_thread::get_id());
            const struct WaiterEnds {
                Impl& d;
                ~WaiterEnds() { d.setIdleWaiter({}); }
            } waiterEnds{d};
            if (d.idleWait(d.wakeFd, timeoutMs)) continue;
        }
        pollfd pfd{d.wakeFd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
    }
    return d.exitCode.load();
}

int MessageLoop::wakeFd() const { return impl_->wakeFd; }

std::optional<std::uint64_t> MessageLoop::nextDeadlineMs() const {
    if (impl_->schedule.empty()) return std::nullopt;
    return impl_->schedule.begin()->deadline;
}

void MessageLoop::dispatchDue() {
    Impl& d = *impl_;
    const Impl::RunRoundRestore resume{d, d.setRunRoundActive(false)};
    dispatchRound();
    d.resignalIfPending();
}

void MessageLoop::dispatchRound() {
    Impl& d = *impl_;
    DispatchScope scope(d.dispatchDepth);
    const RoundScope round(d.roundBegins, d.roundEnds);
    d.deliverMessages(d.takeWake());
    // Timers armed or re-armed during the round lie after roundNow, so each
    // timer fires at most once per round. Messages posted while the round's
    // handlers ran go before the next timer: the round ends there and the
    // next one starts with them.
    const std::uint64_t roundNow = d.clock.nowMs();
    while (!d.quitAsked.load() && d.timerDue(roundNow)) {
        if (d.messageHoldsTimer(d.schedule.begin()->deadline, d.clock.nowMs())) break;
        d.fireEarliest();
    }
}

const Clock& MessageLoop::clock() const { return impl_->clock; }

void MessageLoop::advanceBy(std::uint64_t ms) {
    impl_->requireVirtual();
    advanceTo(impl_->virtualClock->nowMs() + ms);
}

void MessageLoop::advanceTo(std::uint64_t clockMs) {
    Impl& d = *impl_;
    d.requireVirtual();
    DispatchScope scope(d.dispatchDepth);
    for (;;) {
        d.takeWake();
        d.deliverMessages(kNoLimit);
        if (d.quitAsked.load() || !d.timerDue(clockMs)) break;
        const std::uint64_t deadline = d.schedule.begin()->deadline;
        if (deadline > d.virtualClock->nowMs()) d.virtualClock->set(deadline);
        d.fireEarliest();
    }
    if (clockMs > d.virtualClock->nowMs()) d.virtualClock->set(clockMs);
}

void MessageLoop::runUntilIdle() {
    Impl& d = *impl_;
    DispatchScope scope(d.dispatchDepth);
    for (;;) {
        d.takeWake();
        d.deliverMessages(kNoLimit);
        if (d.quitAsked.load() || !d.timerDue(d.clock.nowMs())) break;
        d.fireEarliest();
    }
}

}  // namespace qv
