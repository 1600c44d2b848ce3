#pragma once
// The one thread that reads and writes every open serial port (or, while a
// command-line run's window thread waits, that thread in its stead). It waits on
// all of them at once (epoll) and on each port's timed work (the silence
// after which pending bytes are handed on, the limit for a frame the device
// has not taken), and wakes each window it posted to once for all that one
// turn posted.
//
// The thread starts with the first port added and ends when the last one is
// removed. Adding and removing a port never stops the others.
#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

class MessageLoop;

// What the I/O thread needs of a port. Every member but the constructor and
// destructor runs on the I/O thread only.
class PolledPort {
public:
    virtual ~PolledPort() = default;

    virtual int descriptor() const = 0;
    // False once the port failed: it is no longer waited on.
    virtual bool wantsInput() const = 0;
    virtual bool wantsOutput() const = 0;
    // Clock time (monotonicMs) of the port's next timed work; UINT64_MAX: none.
    virtual std::uint64_t nextDeadlineMs() const = 0;

    // The descriptor is ready (epoll event bits), or output was queued.
    virtual void serviceReady(std::uint32_t events) = 0;
    // Any timed work that is due by `nowMs`.
    virtual void serviceTimers(std::uint64_t nowMs) = 0;
    // After the turn: wakes the window this port posted to during it, unless
    // it is in `woken` already, and adds it there.
    virtual void wakeOwner(std::vector<MessageLoop*>& woken) = 0;
};

namespace portio {

// Watches the port until it is removed. Starts the I/O thread when needed.
// False when the thread could not be started or the port not watched.
bool add(const std::shared_ptr<PolledPort>& port);

// Stops watching the port. Returns once the I/O thread has let go of it
// (true), or after `waitMs` (false): the thread then keeps its reference
// until it gets there. Removing the last port ends the thread.
bool remove(const std::shared_ptr<PolledPort>& port, int waitMs);

// The port has output queued: the thread also waits until the device takes
// more, and recomputes the port's deadlines.
void outputQueued(const std::shared_ptr<PolledPort>& port);

// The calling thread serves the ports itself while it waits for `wakeFd`
// (a message loop's wake-up), at most `timeoutMs` (-1: no limit), so a
// reply wakes this thread alone rather than the I/O thread and then this
// one. It may return early, after one turn. The role is kept from one call
// to the next; the I/O thread takes it back when the caller stays away
// longer than a tty's buffer lasts. False when nothing was waited for: no
// port is open, or another thread serves them.
bool waitServingPorts(int wakeFd, int timeoutMs);
// The calling thread serves the ports no more; the I/O thread does.
void stopServingPorts();

}  // namespace portio

// Milliseconds of the monotonic clock, the I/O thread's time base.
std::uint64_t monotonicMs();

}  // namespace qv
