/*
 * Runs all simulated chips on one background thread. Each chip is a pseudo-terminal published in
 * the port table. Its bytes are paced through a LinePacer in each direction, handed to the chip's
 * session at their computed arrival time, and written back at their computed departure time. The
 * loop sleeps in epoll_pwait2 until the earliest chip deadline, terminal readiness, an inotify
 * open or close, or the wake eventfd. It then serves the touched or due chips under the mutex,
 * which it drops only while waiting. Leaving the bus is a request (goingOff) that is carried out
 * once queued output is sent or the host has closed the port.
 */
#include "sim/sim_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <set>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace qv::sim {

namespace {

using std::chrono::milliseconds;

// Short runs of bytes go out (or reach the chip) at once at their last
// byte's time; longer ones in pieces at least this far apart, so that a fast
// line does not mean a wake-up per byte.
constexpr auto kWriteGranularity = std::chrono::microseconds(1000);
// The trace history of each chip keeps at most this many lines, dropping the oldest first.
constexpr std::size_t kEventLines = 4000;
constexpr int kEpollBatch = 64;
// A wake-up also serves the chips due within this much of it: chips taking
// in bytes then share wake-ups instead of each waking once a millisecond.
// Serving a chip early is harmless, it only acts on what is due by now.
constexpr auto kServeAhead = kWriteGranularity / 2;

// The next moment a run of bytes needs the engine: its last byte, or a slice
// of the line's time, whichever comes first. The chips of a batch move in
// step; bytes handed over a slice at a time leave little for the moment a
// frame ends, when all of them want their reply at once.
std::optional<TimePoint> runDeadline(const std::deque<Run>& runs, const LinePacer& line) {
    // Runs are never empty: send() refuses empty input and readInput only queues reads of one byte
    // or more. That makes bytes.size() - 1 below a valid index.
    if (runs.empty()) return std::nullopt;
    const Run& run = runs.front();
    const TimePoint first = line.byteDone(run.start, run.next);
    const TimePoint last = line.byteDone(run.start, run.bytes.size() - 1);
    // Worked example: at 115200 baud a byte takes about 87 µs. A 100-byte run with next at 0 has
    // first about t+87 µs and last about t+8.7 ms, so the engine next wakes at about t+1.087 ms.
    return std::min(last, first + kWriteGranularity);
}

// An explicit --usb-id wins. UsbIdentity::None gives an empty id.
std::string usbIdFor(const ChipConfig& config) {
    if (!config.usbId.empty()) return config.usbId;
    switch (config.usb) {
        case UsbIdentity::ChipPort: return kChipUsbId;
        case UsbIdentity::UartAdapter: return kUartUsbId;
        case UsbIdentity::None: return "";
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------- chip link

void SimChip::send(std::vector<std::uint8_t> bytes, TimePoint notBefore) {
    // Bytes are dropped when the chip is off the bus, no host has the port open, the chip is
    // leaving, or there is nothing to send. reserve() places the run after every earlier reserved
    // run and no sooner than notBefore.
    if (!onBus || !hostOpen || goingOff || bytes.empty()) return;
    const TimePoint start = txLine.reserve(bytes.size(), notBefore);
    tx.push_back(Run{std::move(bytes), start, 0});
}

void SimChip::takeOffBus(FaultAction how, int backAfterMs, int comAfter) {
    if (!onBus || goingOff) return;
    // Only records the request; service() tears the chip down later. While a request is pending,
    // further requests are ignored, so the first one decides how the chip leaves and comes back.
    goingOff = OffBus{how, backAfterMs, comAfter};
}

void SimChip::trace(const std::string& line) {
    events.push_back(line);
    if (events.size() > kEventLines) events.pop_front();
    // Each line is both stored and passed to the trace callback, with the chip's index.
    if (engine.options.trace) engine.options.trace(index, line);
}

std::optional<TimePoint> SimChip::deadline() const {
    std::optional<TimePoint> earliest;
    auto consider = [&](const std::optional<TimePoint>& t) {
        if (t && (!earliest || *t < *earliest)) earliest = t;
    };
    if (onBus) {
        // Bytes that arrive while the chip leaves the bus never reach it.
        if (!goingOff) consider(runDeadline(rx, rxLine));
        if (!txBlocked) consider(runDeadline(tx, txLine));
        consider(session->deadline());
        // The zero TimePoint is in the past, which makes the chip due at once, so the next pass
        // lets service() finish leaving the bus.
        if (goingOff && (tx.empty() || !hostOpen)) consider(TimePoint{});
        consider(bounceAt);
    }
    // Checked even off the bus, so that a chip waiting to come back still has a deadline.
    consider(backAt);
    return earliest;
}

// ---------------------------------------------------------------- ports

int SimEngine::pickCom(const SimChip& self, int wanted) {
    // Both the current COM numbers and the links of all other chips count as claimed, including
    // links left pointing at a "-gone" path. The chip itself is skipped, so it can take its own
    // link's number again.
    std::set<int> claimed;
    for (const auto& other : chips) {
        if (other.get() == &self) continue;
        if (other->com != 0) claimed.insert(other->com);
        if (other->linkedCom != 0) claimed.insert(other->linkedCom);
    }
    if (wanted > 0) {
        if (wanted > 999) throw std::runtime_error("COM" + std::to_string(wanted) + " is not a port name");
        // A requested number must not be claimed by another chip, and it must be free in the table
        // unless it is this chip's own existing link.
        if (claimed.count(wanted) != 0 || (wanted != self.linkedCom && !table->isFree(wanted))) {
            throw std::runtime_error("COM" + std::to_string(wanted) + " is taken");
        }
        return wanted;
    }
    // Numbers are searched upward from firstCom (at least 1), skipping avoidCom, the number that
    // "next" asks the chip to leave.
    for (int n = std::max(1, options.firstCom); n <= 999; ++n) {
        if (n == self.avoidCom) continue;
        if (claimed.count(n) == 0 && (n == self.linkedCom || table->isFree(n))) return n;
    }
    throw std::runtime_error("no free COM number left");
}

void SimEngine::publish(SimChip& chip, int wanted) {
    const int com = pickCom(chip, wanted);
    Pty pty = openPty();
    // Watched before it is published: a host may open it the moment the link
    // appears.
    const int watch = ::inotify_add_watch(inotifyFd, pty.slavePath.c_str(), IN_OPEN | IN_CLOSE);
    try {
        if (watch < 0) throw std::runtime_error("cannot watch " + pty.slavePath + " for opens");
        // The old link is removed only when the chip comes back under another number. Otherwise
        // table->publish reuses the same number.
        if (chip.linkedCom != 0 && chip.linkedCom != com) {
            table->unpublish(chip.linkedCom);
            chip.linkedCom = 0;
        }
        table->publish(com, pty.slavePath, usbIdFor(chip.config));
    } catch (...) {
        // On failure the new watch and terminal are undone, and the chip's fields are left
        // untouched.
        if (watch >= 0) ::inotify_rm_watch(inotifyFd, watch);
        closePty(pty);
        throw;
    }
    chip.pty = pty;
    chip.watch = watch;
    // A new terminal starts with no host and an idle line, so the open count, the blocked flag and
    // both pacers are reset.
    chip.hostOpens = 0;
    chip.com = com;
    chip.linkedCom = com;
    chip.onBus = true;
    chip.hostOpen = false;
    chip.txBlocked = false;
    chip.rxLine.reset();
    chip.txLine.reset();
    ++chip.publications;
    chip.trace("on the bus as COM" + std::to_string(com) + " (" + chip.pty.slavePath + ")");
}

void SimEngine::goOffBus(SimChip& chip, TimePoint now) {
    // Copied before goingOff is cleared, because later code still needs the request.
    const SimChip::OffBus how = *chip.goingOff;
    chip.goingOff.reset();
    if (how.how == FaultAction::UsbReset) {
        table->unpublish(chip.linkedCom);
        chip.linkedCom = 0;
    } else {
        // The link stays but leads nowhere, also once the terminal's number is
        // given to another terminal.
        try {
            // A relink failure is only traced, and leaving the bus goes on.
            table->relink(chip.linkedCom, chip.pty.slavePath + "-gone");
        } catch (const std::exception& error) {
            chip.trace(error.what());
        }
    }
    chip.trace(how.how == FaultAction::UsbReset ? "off the bus (USB reset)" : "disconnected");
    // A reset starts the bounces; a bounce itself does not.
    if (how.how == FaultAction::UsbReset && !chip.bounceAt) chip.bouncesLeft = chip.config.bounces;
    chip.bounceAt.reset();
    unwatchHost(chip);
    unwatchTerminal(chip);
    closePty(chip.pty);
    chip.onBus = false;
    chip.hostOpen = false;
    chip.rx.clear();
    chip.tx.clear();
    chip.session->offBus();
    chip.off = how;
    // With comAfter 0, chip.com stays, so comeBack asks for the same number again. Otherwise com
    // is cleared. For example, a chip on COM5 with comAfter -1 gets avoidCom 5, and pickCom takes
    // the lowest other free number.
    if (how.comAfter != 0) {
        // The number is looked for on the way back.
        chip.avoidCom = how.comAfter < 0 ? chip.com : 0;
        chip.com = 0;
    }
    // A negative backAfterMs leaves backAt unset, so the chip does not come back by itself.
    if (how.backAfterMs >= 0) chip.backAt = now + milliseconds(how.backAfterMs);
}

void SimEngine::withdrawAll() {
    for (const auto& chip : chips) {
        if (chip->linkedCom != 0) table->unpublish(chip->linkedCom);
        chip->linkedCom = 0;
        chip->watch = -1;  // the watches go with the inotify descriptor
        unwatchTerminal(*chip);
        closePty(chip->pty);
        chip->onBus = false;
        chip->hostOpen = false;
    }
}

void SimEngine::comeBack(SimChip& chip, TimePoint now) {
    const SimChip::OffBus how = *chip.off;
    // A positive comAfter is used as given, 0 asks for the previous number, and -1 asks for any
    // free number other than avoidCom.
    const int wanted = how.comAfter > 0 ? how.comAfter : how.comAfter == 0 ? chip.com : 0;
    try {
        publish(chip, wanted);
    } catch (const std::exception& error) {
        chip.trace(std::string("cannot come back yet: ") + error.what());
        // The chip stays off the bus with off still set, and it tries again 100 ms later.
        chip.backAt = now + milliseconds(100);
        return;
    }
    chip.off.reset();
    chip.backAt.reset();
    chip.avoidCom = 0;
    // After a reset, each comeBack uses up one bounce and sets bounceAt. When bounceAt passes,
    // service() turns it into another reset, until bouncesLeft reaches 0.
    if (how.how == FaultAction::UsbReset && chip.bouncesLeft > 0) {
        --chip.bouncesLeft;
        chip.bounceAt = now + milliseconds(chip.config.bounceUpMs);
        chip.trace("bouncing");
    }
}

// ---------------------------------------------------------------- bytes

void SimEngine::readInput(SimChip& chip, TimePoint now) {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::read(chip.pty.master, buffer, sizeof buffer);
        if (got <= 0) return;
        // The port is still drained here, so the host's writes do not back up. These bytes are
        // thrown away rather than queued.
        if (chip.goingOff || chip.bounceAt) continue;  // not listening yet
        const std::size_t size = static_cast<std::size_t>(got);
        // Each read becomes a run that starts no earlier than now and after any bytes already
        // reserved. A burst read at once is therefore spread over the line's time.
        const TimePoint start = chip.rxLine.reserve(size, now);
        chip.rx.push_back(Run{std::vector<std::uint8_t>(buffer, buffer + size), start, 0});
    }
}

void SimEngine::deliver(SimChip& chip, TimePoint now) {
    // Bytes after the moment the chip leaves the bus never reach it.
    while (!chip.rx.empty() && !chip.goingOff) {
        Run& run = chip.rx.front();
        // goingOff is checked per byte because a byte passed to receive() can lead the session to
        // ask the chip to leave. Bytes after that byte are not delivered.
        while (!chip.goingOff && run.next < run.bytes.size()) {
            const TimePoint at = chip.rxLine.byteDone(run.start, run.next);
            if (at > now) return;
            const std::uint8_t byte = run.bytes[run.next++];
            // The session gets each byte's computed arrival time rather than now, so the timings
            // it measures follow the simulated line.
            chip.session->receive(byte, at);
        }
        if (run.next == run.bytes.size()) chip.rx.pop_front();
    }
}

void SimEngine::flush(SimChip& chip, TimePoint now) {
    if (chip.tx.empty() || chip.txBlocked) return;
    std::vector<std::uint8_t> due;
    for (const Run& run : chip.tx) {
        std::size_t next = run.next;
        while (next < run.bytes.size() && chip.txLine.byteDone(run.start, next) <= now) {
            due.push_back(run.bytes[next++]);
        }
        // Stops at the first run that still has bytes not yet due, so a later run never gets ahead
        // of an earlier one.
        if (next < run.bytes.size()) break;
    }
    if (due.empty()) return;
    const ssize_t written = ::write(chip.pty.master, due.data(), due.size());
    std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
    // A short or failed write sets txBlocked. watchTerminal then adds EPOLLOUT, and flush() waits
    // until the terminal can take bytes again.
    chip.txBlocked = done < due.size();
    // The bytes written are taken off the front runs in order, which may span several runs and end
    // part-way through one.
    while (done > 0) {
        Run& run = chip.tx.front();
        const std::size_t take = std::min(done, run.bytes.size() - run.next);
        run.next += take;
        done -= take;
        if (run.next == run.bytes.size()) chip.tx.pop_front();
    }
}

void SimEngine::hostGone(SimChip& chip, TimePoint now) {
    chip.hostOpen = false;
    chip.hostOpens = 0;
    // Whatever the host wrote just before it closed is stale.
    std::uint8_t buffer[4096];
    while (::read(chip.pty.master, buffer, sizeof buffer) > 0) {}
    chip.rx.clear();
    chip.tx.clear();
    chip.txBlocked = false;
    // The pacers are reset so that the next host's bytes are not queued behind the schedule of the
    // old connection.
    chip.rxLine.reset();
    chip.txLine.reset();
    chip.trace("host closed the port");
    chip.session->hostClosed(now);
}

void SimEngine::unwatchHost(SimChip& chip) {
    if (chip.watch >= 0) ::inotify_rm_watch(inotifyFd, chip.watch);
    chip.watch = -1;
    chip.hostOpens = 0;
}

void SimEngine::readHostEvents(TimePoint now) {
    // Aligned so that the buffer can be read in place as inotify_event records.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(inotifyFd, buffer, sizeof buffer);
        if (got <= 0) return;
        for (ssize_t offset = 0; offset < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Each event is followed by its name bytes, so the next event starts after
            // sizeof(inotify_event) plus len.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            for (const auto& chip : chips) {
                if (chip->watch != event->wd || !chip->onBus) continue;
                chip->touched = true;
                // hostOpens counts overlapping opens. Only the first open marks the host as
                // present, and only the close that brings the count back to 0 calls hostGone.
                if ((event->mask & IN_OPEN) != 0 && chip->hostOpens++ == 0) {
                    chip->hostOpen = true;
                    chip->trace("host opened the port");
                }
                if ((event->mask & IN_CLOSE) != 0 && chip->hostOpens > 0 && --chip->hostOpens == 0) {
                    hostGone(*chip, now);
                }
            }
        }
    }
}

void SimEngine::service(SimChip& chip, TimePoint now) {
    if (chip.onBus) {
        // Before a gap in the host's bytes is judged, take what the host wrote
        // while this thread was held up: those bytes were on the line.
        const std::optional<TimePoint> due = chip.session->deadline();
        if (chip.hostOpen && due && *due <= now) readInput(chip, now);
        deliver(chip, now);
        // The session is told whether received bytes are still queued, in addition to the current
        // time.
        chip.session->tick(now, !chip.rx.empty());
        if (chip.hostOpen) flush(chip, now);
        // When a bounce's time is up, the chip is made to leave as a USB reset, with the
        // configured offline time and COM rule.
        if (chip.bounceAt && now >= *chip.bounceAt && !chip.goingOff) {
            chip.goingOff =
                SimChip::OffBus{FaultAction::UsbReset, chip.config.resetOfflineMs, chip.config.resetComAfter};
        }
        // The chip leaves once its queued output is on the line, or when there is no host to read
        // it.
        if (chip.goingOff && (chip.tx.empty() || !chip.hostOpen)) goOffBus(chip, now);
    }
    if (!chip.onBus && chip.off && chip.backAt && now >= *chip.backAt) comeBack(chip, now);
}

// ---------------------------------------------------------------- loop

void SimEngine::watchTerminal(SimChip& chip) {
    // The master is watched only while a host has the port open. EPOLLOUT is added only while a
    // write is blocked, so a writable terminal does not wake the loop when there is nothing to
    // send.
    const bool wanted = chip.onBus && chip.hostOpen && chip.pty.master >= 0;
    const int fd = wanted ? chip.pty.master : -1;
    const std::uint32_t events = wanted ? EPOLLIN | (chip.txBlocked ? EPOLLOUT : 0u) : 0u;
    if (fd == chip.watchedFd && events == chip.watchedEvents) return;
    if (chip.watchedFd >= 0 && chip.watchedFd != fd) unwatchTerminal(chip);
    if (fd < 0) return;
    epoll_event event{};
    event.events = events;
    event.data.ptr = &chip;
    // MOD is used when the same descriptor is already registered, and ADD otherwise. If epoll_ctl
    // fails, the watched fields are left unchanged, so the next call tries again.
    const int operation = chip.watchedFd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epollFd, operation, fd, &event) != 0) {
        chip.trace(std::string("cannot watch the terminal: ") + std::strerror(errno));
        return;
    }
    chip.watchedFd = fd;
    chip.watchedEvents = events;
}

// Before the terminal is closed: its number may come back for another one.
void SimEngine::unwatchTerminal(SimChip& chip) {
    if (chip.watchedFd >= 0 && epollFd >= 0) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, chip.watchedFd, nullptr);
    chip.watchedFd = -1;
    chip.watchedEvents = 0;
}

void SimEngine::touchAll() {
    for (const auto& chip : chips) chip->touched = true;
}

void SimEngine::wake() {
    // Adds 1 to the eventfd counter, which makes the descriptor readable and ends the loop's epoll
    // wait.
    const std::uint64_t one = 1;
    if (wakeFd >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    }
}

void SimEngine::run() {
    // The lock is held for the whole pass and released only around epoll_pwait2. Other threads
    // therefore see the chips only between passes.
    std::unique_lock lock(mutex);
    epoll_event ready[kEpollBatch];
    // Touching every chip makes the first pass serve each of them and compute its deadline.
    touchAll();
    while (!stopping) {
        TimePoint now = SimClock::now();
        std::optional<TimePoint> deadline;
        for (const auto& owned : chips) {
            SimChip& chip = *owned;
            // A chip is served if something touched it or if it is due within kServeAhead of now.
            if (chip.touched || (chip.due && *chip.due <= now + kServeAhead)) {
                chip.touched = false;
                service(chip, now);
                chip.due = chip.deadline();
                watchTerminal(chip);
            }
            if (chip.due && (!deadline || *chip.due < *deadline)) deadline = chip.due;
        }
        // Wakes threads waiting on `changed` after each pass, now that the chips' state is up to
        // date.
        changed.notify_all();

        timespec timeout{};
        timespec* timeoutPointer = nullptr;
        if (deadline) {
            // A deadline already in the past becomes a zero wait. With no deadline, the timeout
            // pointer stays null and the wait has no limit.
            const auto wait = std::max(std::chrono::nanoseconds(0), *deadline - now);
            timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
            timeoutPointer = &timeout;
        }
        lock.unlock();
        const int count = ::epoll_pwait2(epollFd, ready, kEpollBatch, timeoutPointer, nullptr);
        lock.lock();
        // A timeout, an interrupted wait or an error leads straight to the next pass, which serves
        // whatever is now due.
        if (count <= 0) continue;
        now = SimClock::now();
        for (int i = 0; i < count; ++i) {
            void* const owner = ready[i].data.ptr;
            if (owner == &wakeFd) {
                // Someone outside changed the chips: look at every one.
                std::uint64_t ignored = 0;
                [[maybe_unused]] const ssize_t got = ::read(wakeFd, &ignored, sizeof ignored);
                touchAll();
                continue;
            }
            if (owner == &inotifyFd) {
                readHostEvents(now);
                continue;
            }
            SimChip& chip = *static_cast<SimChip*>(owner);
            const std::uint32_t events = ready[i].events;
            chip.touched = true;
            // The chip may have left the bus or lost its host while the lock was free. Its event
            // is then ignored, but touched still makes the next pass look at it.
            if (!chip.onBus || !chip.hostOpen || chip.watchedFd != chip.pty.master) continue;
            if ((events & EPOLLIN) != 0) readInput(chip, now);
            // Only the flag is cleared here; the next pass's flush() does the writing, because the
            // chip was touched.
            if ((events & EPOLLOUT) != 0) chip.txBlocked = false;
            if ((events & (EPOLLHUP | EPOLLERR)) != 0) hostGone(chip, now);
        }
    }
}

void SimEngine::start() {
    std::lock_guard lock(mutex);
    // The engine can be started only once until stop() is called.
    if (started) throw std::logic_error("the chip simulator runs already");
    table = std::make_unique<SimPortTable>(options.programDir);
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) throw std::runtime_error("inotify_init1 failed");
    try {
        for (std::size_t i = 0; i < chips.size(); ++i) {
            SimChip& chip = *chips[i];
            SessionSettings settings{static_cast<int>(i), options.outputDir, options.keepData};
            chip.session = std::make_unique<ChipSession>(settings, chip.config, chip);
            // A com value of 0 in the config makes pickCom choose the first free number.
            publish(chip, chip.config.com);
        }
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) throw std::runtime_error("eventfd failed");
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (epollFd < 0) throw std::runtime_error("epoll_create1 failed");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &wakeFd;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) throw std::runtime_error("epoll_ctl failed");
        event.data.ptr = &inotifyFd;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, inotifyFd, &event) != 0) throw std::runtime_error("epoll_ctl failed");
    } catch (...) {
        // Any failure during setup withdraws the chips published so far and closes the
        // descriptors, so a failed start leaves the engine stopped.
        withdrawAll();
        for (int* fd : {&inotifyFd, &wakeFd, &epollFd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        throw;
    }
    stopping = false;
    started = true;
    // The thread is created while the lock is still held, so run() waits for the mutex until
    // start() returns.
    thread = std::thread([this] { run(); });
}

void SimEngine::stop() {
    {
        std::lock_guard lock(mutex);
        if (!started) return;
        stopping = true;
        // stopping is set under the lock and the loop is woken, so run() sees the flag once its
        // wait ends.
        wake();
    }
    // Joined without holding the lock, because run() takes the mutex again after each wait.
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex);
    // The ports are withdrawn and the descriptors closed only after the thread has ended, so the
    // loop never uses them once they are closed.
    withdrawAll();
    if (wakeFd >= 0) ::close(wakeFd);
    wakeFd = -1;
    if (inotifyFd >= 0) ::close(inotifyFd);
    inotifyFd = -1;
    if (epollFd >= 0) ::close(epollFd);
    epollFd = -1;
    started = false;
    changed.notify_all();
}

}  // namespace qv::sim
