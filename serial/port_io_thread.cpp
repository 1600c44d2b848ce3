#include "serial/port_io_thread.h"

#include "serial/serial_trace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace qv {

std::uint64_t monotonicMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {

constexpr int kEventBatch = 128;
// A guest that stays this long out of its wait gives the ports back to the
// thread: a tty holds far more than the input of this long.
constexpr int kGuestBusyLimitMs = 50;

struct Command {
    enum class Kind { Add, Remove, OutputQueued } kind;
    std::shared_ptr<PolledPort> port;
};

class IoThread : public std::enable_shared_from_this<IoThread> {
public:
    IoThread() {
        epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &wakeFd_;
        if (epollFd_ < 0 || wakeFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
            const int error = errno;
            closeDescriptors();
            throw std::system_error(error, std::generic_category(), "serial I/O thread");
        }
    }
    ~IoThread() { closeDescriptors(); }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    void start() {
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    // The port is waited on from here; the command makes it known to the
    // thread before any of its events can be looked at, as both happen under
    // the command lock.
    bool add(const std::shared_ptr<PolledPort>& port) {
        std::lock_guard<std::mutex> guard(lock_);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = port.get();
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, port->descriptor(), &event) != 0) return false;
        submitLocked(Command{Command::Kind::Add, port});
        return true;
    }

    std::uint64_t submit(Command command) {
        std::lock_guard<std::mutex> guard(lock_);
        if (callerIsGuestLocked()) {
            // No one else turns while the guest holds the ports, and the
            // guest is not in a turn here: its command is done at once,
            // after those queued before it, so it never waits for itself.
            for (Command& queued : commands_) apply(queued);
            doneTicket_ += commands_.size();
            commands_.clear();
            apply(command);
            done_.notify_all();
            return doneTicket_;
        }
        return submitLocked(std::move(command));
    }

    bool waitDone(std::uint64_t ticket, int waitMs) {
        std::unique_lock<std::mutex> guard(lock_);
        return done_.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return doneTicket_ >= ticket; });
    }

    // Once no port is left: the thread ends after its turn.
    void finish(bool wait) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
            parked_.notify_all();
        }
        signal();
        if (!thread_.joinable()) return;
        if (wait)
            thread_.join();
        else
            thread_.detach();  // it holds itself alive until it gets there
    }

private:
    struct Watched {
        std::shared_ptr<PolledPort> port;
        std::uint32_t events = EPOLLIN;       // what epoll waits for; 0: not registered
        std::uint64_t deadline = UINT64_MAX;  // its next timed work, as of its last serving
    };

    std::uint64_t submitLocked(Command command) {
        commands_.push_back(std::move(command));
        const std::uint64_t ticket = ++lastTicket_;
        signal();
        return ticket;
    }

    void signal() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    }

    void closeDescriptors() {
        if (epollFd_ >= 0) ::close(epollFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        epollFd_ = wakeFd_ = -1;
    }

    // The I/O thread: turns, except while a guest serves the ports.
    void run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(lock_);
                handToGuestLocked();
                while (guestHolds_) {
                    if (stopping_ && !guestInTurn_) {
                        releaseGuestLocked();
                        break;
                    }
                    if (parked_.wait_for(guard, std::chrono::milliseconds(kGuestBusyLimitMs)) ==
                        std::cv_status::timeout)
                        takeBackFromBusyGuestLocked();
                }
                if (stopping_ && ports_.empty()) return;
            }
            turn(-1);
        }
    }

public:
    // ---- The guest: a thread that serves the ports while it waits for its
    // own work (the window thread of a command-line run). Each reply then
    // wakes one thread rather than two. The guest keeps the role from one
    // wait to the next; the thread takes it back when the guest stays away
    // from its wait for longer than kGuestBusyLimitMs, so a long handler
    // cannot leave the ports unread.

    // Waits as the guest until `wakeFd` is readable, the guest's turn posted
    // something, or `timeoutMs` passed (-1: no limit). False when the role
    // could not be had (another guest has it, or the thread is ending):
    // nothing was waited for then.
    bool waitAsGuest(int wakeFd, int timeoutMs) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (!callerIsGuestLocked()) {
                if (guestHolds_ || guestWanted_ || stopping_) return false;
                guestWanted_ = true;
                signal();
                parked_.wait(guard, [&] { return !guestWanted_ || stopping_; });
                if (!guestHolds_) {
                    guestWanted_ = false;
                    return false;
                }
                guestThread_ = std::this_thread::get_id();
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.ptr = &guestWakeMarker_;
                if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
                    releaseGuestLocked();
                    return false;
                }
                guestWakeFd_ = wakeFd;
            }
            guestInTurn_ = true;
        }
        turn(timeoutMs);
        std::lock_guard<std::mutex> guard(lock_);
        guestInTurn_ = false;
        guestLeftTurnMs_ = monotonicMs();
        if (stopping_) parked_.notify_all();  // the thread waits to end
        return true;
    }

    // The guest gives the ports back to the thread.
    void releaseGuest() {
        std::lock_guard<std::mutex> guard(lock_);
        if (callerIsGuestLocked()) releaseGuestLocked();
    }

private:
    // Whether the calling thread is the guest now: it applies its own
    // commands, as no one else turns while it holds the role.
    bool callerIsGuestLocked() const { return guestHolds_ && guestThread_ == std::this_thread::get_id(); }

    // After a turn of the thread: a guest that asked gets the role.
    void handToGuestLocked() {
        if (!guestWanted_ || stopping_) return;
        guestWanted_ = false;
        guestHolds_ = true;
        guestLeftTurnMs_ = monotonicMs();
        parked_.notify_all();
    }

    void takeBackFromBusyGuestLocked() {
        if (!guestHolds_ || guestInTurn_) return;
        if (monotonicMs() - guestLeftTurnMs_ < kGuestBusyLimitMs) return;
        releaseGuestLocked();
    }

    void releaseGuestLocked() {
        if (guestWakeFd_ >= 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, guestWakeFd_, nullptr);
        guestWakeFd_ = -1;
        guestHolds_ = false;
        guestThread_ = {};
        parked_.notify_all();
        signal();  // what the guest left queued is taken at once
    }

    // One turn: waits for the ports (and a guest's wake-up) at most
    // `limitMs` (-1: until the ports' next deadline), then serves them.
    void turn(int limitMs) {
        epoll_event ready[kEventBatch];
        int waitMs = timeoutMs();
        if (limitMs >= 0 && (waitMs < 0 || limitMs < waitMs)) waitMs = limitMs;
        const int count = ::epoll_wait(epollFd_, ready, kEventBatch, waitMs);
        // The wake-up is cleared before the commands are taken, so a
        // command or stop submitted from here on wakes the next wait.
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.ptr != &wakeFd_) continue;
            std::uint64_t ignored = 0;
            [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &ignored, sizeof ignored);
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            taken_.swap(commands_);
        }
        if (!taken_.empty()) {
            for (Command& command : taken_) apply(command);
            {
                std::lock_guard<std::mutex> guard(lock_);
                doneTicket_ += taken_.size();
            }
            taken_.clear();
            done_.notify_all();
        }

        const SerialTraceBatch traceLines;  // the turn's trace lines in one write
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.ptr == &wakeFd_ || ready[i].data.ptr == &guestWakeMarker_) continue;
            const auto found = ports_.find(static_cast<PolledPort*>(ready[i].data.ptr));
            if (found == ports_.end()) continue;  // removed in this turn
            found->second.port->serviceReady(ready[i].events);
            serviced_.push_back(found->first);
        }
        // Ports whose time has come. Their deadlines are kept from the turn
        // that last served them: only serving a port moves its deadline.
        const std::uint64_t now = monotonicMs();
        if (nextDeadline_ <= now) {
            for (auto& [key, watched] : ports_) {
                if (watched.deadline > now) continue;
                watched.port->serviceTimers(now);
                serviced_.push_back(key);
            }
        }
        std::sort(serviced_.begin(), serviced_.end());
        serviced_.erase(std::unique(serviced_.begin(), serviced_.end()), serviced_.end());
        woken_.clear();
        for (PolledPort* port : serviced_) {
            Watched& watched = ports_.at(port);
            watched.deadline = port->nextDeadlineMs();
            watch(watched);
            port->wakeOwner(woken_);
        }
        if (!serviced_.empty() || nextDeadline_ <= now) {
            nextDeadline_ = UINT64_MAX;
            for (const auto& [key, watched] : ports_) nextDeadline_ = std::min(nextDeadline_, watched.deadline);
        }
        serviced_.clear();
    }

    void apply(Command& command) {
        PolledPort* const key = command.port.get();
        switch (command.kind) {
            case Command::Kind::Add:
                ports_[key] = Watched{command.port, EPOLLIN, UINT64_MAX};
                serviced_.push_back(key);
                break;
            case Command::Kind::Remove: {
                const auto found = ports_.find(key);
                if (found == ports_.end()) break;
                if (found->second.events != 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, key->descriptor(), nullptr);
                ports_.erase(found);
                std::erase(serviced_, key);
                break;
            }
            case Command::Kind::OutputQueued:
                if (ports_.count(key) != 0) serviced_.push_back(key);
                break;
        }
    }

    // Waits for what the port wants now; a failed port is no longer waited
    // on, as a hung-up line would report itself for ever.
    void watch(Watched& watched) {
        PolledPort& port = *watched.port;
        std::uint32_t wanted = 0;
        if (port.wantsInput()) wanted = EPOLLIN | (port.wantsOutput() ? EPOLLOUT : 0u);
        if (wanted == watched.events) return;
        if (wanted == 0) {
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, port.descriptor(), nullptr);
        } else {
            epoll_event event{};
            event.events = wanted;
            event.data.ptr = &port;
            ::epoll_ctl(epollFd_, watched.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, port.descriptor(), &event);
        }
        watched.events = wanted;
    }

    int timeoutMs() const {
        if (nextDeadline_ == UINT64_MAX) return -1;
        const std::uint64_t now = monotonicMs();
        if (nextDeadline_ <= now) return 0;
        return static_cast<int>(std::min<std::uint64_t>(nextDeadline_ - now, 60'000));
    }

    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;

    std::mutex lock_;
    std::condition_variable done_;
    std::vector<Command> commands_;
    std::uint64_t lastTicket_ = 0;
    std::uint64_t doneTicket_ = 0;
    bool stopping_ = false;

    // Who turns: the thread, or a guest that asked (guestWanted_) and was
    // handed the role (guestHolds_). The thread parks meanwhile.
    std::condition_variable parked_;
    bool guestWanted_ = false;
    bool guestHolds_ = false;
    bool guestInTurn_ = false;
    std::thread::id guestThread_;
    std::uint64_t guestLeftTurnMs_ = 0;
    int guestWakeFd_ = -1;
    char guestWakeMarker_ = 0;  // its address tags the guest's wake-up in epoll

    // Whoever turns (the thread, or the guest holding the role).
    std::unordered_map<PolledPort*, Watched> ports_;
    std::uint64_t nextDeadline_ = UINT64_MAX;  // the earliest of the ports' deadlines
    std::vector<Command> taken_;
    std::vector<PolledPort*> serviced_;
    std::vector<MessageLoop*> woken_;
};

std::mutex registryLock;
std::shared_ptr<IoThread> current;
int portCount = 0;

}  // namespace

namespace portio {

bool add(const std::shared_ptr<PolledPort>& port) {
    std::lock_guard<std::mutex> guard(registryLock);
    if (!current) {
        try {
            auto thread = std::make_shared<IoThread>();
            thread->start();
            current = std::move(thread);
        } catch (const std::system_error&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    if (!current->add(port)) {
        if (portCount == 0) {
            current->finish(true);
            current.reset();
        }
        return false;
    }
    ++portCount;
    return true;
}

bool remove(const std::shared_ptr<PolledPort>& port, int waitMs) {
    std::shared_ptr<IoThread> thread;
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        if (!current) return true;
        thread = current;
        last = --portCount == 0;
        if (last) current.reset();
    }
    const std::uint64_t ticket = thread->submit(Command{Command::Kind::Remove, port});
    const bool released = thread->waitDone(ticket, waitMs);
    if (last) thread->finish(released);
    return released;
}

bool waitServingPorts(int wakeFd, int timeoutMs) {
    std::shared_ptr<IoThread> thread;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        thread = current;
    }
    return thread && thread->waitAsGuest(wakeFd, timeoutMs);
}

void stopServingPorts() {
    std::shared_ptr<IoThread> thread;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        thread = current;
    }
    if (thread) thread->releaseGuest();
}

void outputQueued(const std::shared_ptr<PolledPort>& port) {
    std::shared_ptr<IoThread> thread;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        thread = current;
    }
    if (thread) thread->submit(Command{Command::Kind::OutputQueued, port});
}

}  // namespace portio

}  // namespace qv
