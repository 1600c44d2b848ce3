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
        std::uint32_t events = EPOLLIN;  // what epoll waits for; 0: not registered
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

    void run() {
        epoll_event ready[kEventBatch];
        std::vector<Command> taken;
        std::vector<PolledPort*> serviced;
        std::vector<MessageLoop*> woken;
        for (;;) {
            const int count = ::epoll_wait(epollFd_, ready, kEventBatch, timeoutMs());
            // The wake-up is cleared before the commands are taken, so a
            // command or stop submitted from here on wakes the next wait.
            for (int i = 0; i < count; ++i) {
                if (ready[i].data.ptr != &wakeFd_) continue;
                std::uint64_t ignored = 0;
                [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &ignored, sizeof ignored);
            }
            bool stop = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                taken.swap(commands_);
                stop = stopping_;
            }
            if (!taken.empty()) {
                for (Command& command : taken) apply(command, serviced);
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    doneTicket_ += taken.size();
                }
                taken.clear();
                done_.notify_all();
            }
            if (stop && ports_.empty()) return;

            const SerialTraceBatch traceLines;  // the turn's trace lines in one write
            for (int i = 0; i < count; ++i) {
                if (ready[i].data.ptr == &wakeFd_) continue;
                const auto found = ports_.find(static_cast<PolledPort*>(ready[i].data.ptr));
                if (found == ports_.end()) continue;  // removed in this turn
                found->second.port->serviceReady(ready[i].events);
                serviced.push_back(found->first);
            }
            // One pass serves the ports whose time has come and finds the
            // next deadline; only the I/O thread's servicing moves one.
            const std::uint64_t now = monotonicMs();
            nextDeadline_ = UINT64_MAX;
            for (auto& [key, watched] : ports_) {
                std::uint64_t deadline = watched.port->nextDeadlineMs();
                if (deadline <= now) {
                    watched.port->serviceTimers(now);
                    serviced.push_back(key);
                    deadline = watched.port->nextDeadlineMs();
                }
                nextDeadline_ = std::min(nextDeadline_, deadline);
            }
            std::sort(serviced.begin(), serviced.end());
            serviced.erase(std::unique(serviced.begin(), serviced.end()), serviced.end());
            woken.clear();
            for (PolledPort* port : serviced) {
                Watched& watched = ports_.at(port);
                watch(watched);
                port->wakeOwner(woken);
            }
            serviced.clear();
        }
    }

    void apply(Command& command, std::vector<PolledPort*>& serviced) {
        PolledPort* const key = command.port.get();
        switch (command.kind) {
            case Command::Kind::Add: ports_[key] = Watched{command.port, EPOLLIN}; break;
            case Command::Kind::Remove: {
                const auto found = ports_.find(key);
                if (found == ports_.end()) break;
                if (found->second.events != 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, key->descriptor(), nullptr);
                ports_.erase(found);
                std::erase(serviced, key);
                break;
            }
            case Command::Kind::OutputQueued:
                if (ports_.count(key) != 0) serviced.push_back(key);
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

    // I/O thread only.
    std::unordered_map<PolledPort*, Watched> ports_;
    std::uint64_t nextDeadline_ = UINT64_MAX;  // the earliest of the ports' deadlines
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
