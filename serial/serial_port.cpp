/*
 * Opens a COM port, either on a line from the line source or on the device its port-table entry
 * links to, and keeps one State per opening that the window thread and the serial I/O thread
 * share. The I/O thread reads device bytes into a fixed ring through the FrameDelimiter and posts
 * each finished chunk as WM_SERIAL_DATA, waking the owner window once per turn. The window thread
 * later copies exactly the announced bytes out with takeReceived. Writes go to the device at once
 * while nothing is queued; the rest waits in a queue the I/O thread drains, and a frame still
 * unsent at its deadline fails the port. Close stops posting before it hands the state back.
 */
#include "serial/serial_port.h"

#include "log/download_log.h"
#include "platform/format_text.h"
#include "platform/message_loop.h"
#include "platform/window_messages.h"
#include "serial/frame_delimiter.h"
#include "serial/port_config.h"
#include "serial/port_io_thread.h"
#include "serial/port_line.h"
#include "serial/port_table.h"
#include "serial/received_chunk.h"
#include "serial/serial_trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

// Shared by every port, so each opening gets its own id, starting at 1; a chunk's openingId tells
// which opening it belongs to.
std::atomic<std::uint64_t> lastOpeningId{0};

// "/dev/ttyUSB0: Permission denied", with what to do about the usual causes.
std::string openFailureText(const std::string& device, int error) {
    std::string text = device + ": " + std::strerror(error);
    // EACCES and EPERM get the group hint; EBUSY also arrives from a refused claim in open, where
    // EWOULDBLOCK is mapped to it.
    if (error == EACCES || error == EPERM) {
        text += " (the user is not in the group dialout: add it, as root: adduser <user> dialout, then log in again)";
    } else if (error == EBUSY) {
        text += " (another program has the port open)";
    }
    return text;
}

// Largest single read from the device, and also the largest piece a line's received() stores at a
// time.
constexpr int kReadBufferSize = 1'024;
constexpr std::uint64_t kNoDeadline = UINT64_MAX;

// Output the device did not take at once: the first `sent` bytes are written, and the port fails
// if any of the rest is still queued at `deadlineMs`.
struct PendingWrite {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    std::uint64_t deadlineMs = 0;
};

}  // namespace

// One opening of a port: what the window thread and the I/O thread share,
// and the I/O thread's reading state. An opening on a line (port_line.h) has
// no device and no I/O thread: the line hands its bytes in on the window
// thread.
struct SerialPort::State final : PolledPort, PortLine::Receiver {
    // An fd of -1 marks an opening on a line. Members initialize in declaration order, so ring
    // exists before delimiter_, which is declared last, is handed its pointer.
    State(int portFd, int number, MessageLoop* owner, std::shared_ptr<PortLine> onLine = nullptr)
        : fd(portFd),
          portNumber(number),
          ownerWindow(owner),
          openingId(++lastOpeningId),
          ring(std::make_unique_for_overwrite<std::uint8_t[]>(kRingSize)),
          line(std::move(onLine)),
          delimiter_(ring.get(), kRingSize, 0) {
        chunks_.reserve(64);
    }
    ~State() override {
        // Only a device opening owns a descriptor, and it goes through releaseAndClose so the
        // exclusive claim is dropped too.
        if (fd >= 0) releaseAndClose(fd);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const int fd;
    const int portNumber;
    MessageLoop* const ownerWindow;
    const std::uint64_t openingId;
    const std::unique_ptr<std::uint8_t[]> ring;
    const std::shared_ptr<PortLine> line;  // null for a device

    // Set once by fail() and never cleared for this opening; both threads read it.
    std::atomic<bool> failed{false};

    // Ring accounting in bytes since the opening: stored by the I/O thread,
    // handed over in posted chunks, taken out by the window thread.
    std::atomic<int> writeIndex{0};
    // Total bytes posted in chunks since the opening; takeReceived never copies past it.
    std::atomic<std::uint64_t> announced{0};
    // Total bytes the window thread has copied out; the reader counts ring space as free only up
    // to it.
    std::atomic<std::uint64_t> consumed{0};
    // Ring offset of the next byte takeReceived copies; it always equals consumed modulo
    // kRingSize.
    int readIndex = 0;  // window thread only

    // Cleared by close under the lock, so nothing is posted after close.
    std::mutex postLock;
    // Once false, no chunk or error is queued and no window is woken for this opening.
    bool posting = true;

    // Reads and writes of the device never overlap; the lock also guards the
    // output the device has not taken yet.
    mutable std::mutex ioLock;
    // Writes the device has not fully taken, oldest first.
    std::deque<PendingWrite> pending;
    // Mirrors whether pending holds anything, so it can be read without ioLock; write(),
    // writePending and fail keep it in step.
    std::atomic<bool> hasPending{false};

    // ---- PolledPort: the I/O thread's side
    int descriptor() const override { return fd; }
    // A failed port asks for nothing, so the I/O thread stops waiting on its descriptor.
    bool wantsInput() const override { return !failed.load(); }
    bool wantsOutput() const override { return hasPending.load(); }

    // The earlier of two times: the silence flush (last byte plus kSilenceMs, only while the
    // delimiter holds bytes that silence would hand on) and the front write's deadline.
    std::uint64_t nextDeadlineMs() const override {
        if (failed.load()) return kNoDeadline;
        std::uint64_t deadline = kNoDeadline;
        if (delimiter_.silenceWouldFlush()) deadline = lastByteMs_ + FrameDelimiter::kSilenceMs;
        if (hasPending.load()) {
            std::lock_guard<std::mutex> guard(ioLock);
            if (!pending.empty()) deadline = std::min(deadline, pending.front().deadlineMs);
        }
        return deadline;
    }

    void serviceReady(std::uint32_t events) override {
        if (failed.load()) return;
        // Reads first, then tries queued output; an EPOLLOUT event on its own only reaches the
        // write step.
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            // A line that reports hang-up or error yet gives no byte is gone.
            if (readAvailable() == 0 && (events & (EPOLLHUP | EPOLLERR))) fail("port hung up");
        }
        // A failure while reading has already emptied the queue, so nothing is written to a dead
        // port.
        if (!failed.load() && hasPending.load()) writePending();
    }

    // Tries to write first, so output the device has just made room for is sent before its
    // deadline is judged. A late frame then fails the port, and after kSilenceMs without a byte
    // the held bytes are handed on as a chunk.
    void serviceTimers(std::uint64_t nowMs) override {
        if (failed.load()) return;
        if (hasPending.load()) writePending();
        if (!failed.load()) checkWriteDeadline(nowMs);
        if (!failed.load() && delimiter_.silenceWouldFlush() && nowMs >= lastByteMs_ + FrameDelimiter::kSilenceMs) {
            delimiter_.silence(chunks_);
            postChunks();
        }
    }

    // ---- PortLine::Receiver: a line's side, on the window thread
    void received(const std::uint8_t* data, std::size_t length) override {
        // Stores the line's bytes in pieces no larger than kReadBufferSize or the free ring space,
        // as device reads would come. With enough room, 2,500 bytes go in as 1,024, 1,024 and 452.
        // A full ring fails the port, and the rest is dropped.
        for (std::size_t at = 0; at < length && !failed.load();) {
            const std::uint64_t unread = stored_ - consumed.load(std::memory_order_acquire);
            const int space = kRingSize - static_cast<int>(unread);
            if (space <= 0) {
                fail("receive ring full");
                break;
            }
            const auto piece = std::min<std::size_t>(
                {length - at, static_cast<std::size_t>(kReadBufferSize), static_cast<std::size_t>(space)});
            store(data + at, static_cast<int>(piece));
            at += piece;
        }
        if (!failed.load()) {
            // As after a device read that found the driver empty, the delimiter is told the input
            // ran out.
            delimiter_.queueDrained(chunks_);
            postChunks();
        }
        // No I/O thread turn follows a line's input, so the owner is woken here at once.
        wakeOwnerNow();
    }

    void silence() override {
        if (failed.load()) return;
        delimiter_.silence(chunks_);
        postChunks();
        wakeOwnerNow();
    }

    void hungUp() override {
        fail("port hung up");
        wakeOwnerNow();
    }

    // Wakes each window at most once per turn: a port whose owner is already in `woken` skips the
    // wake, and postedThisTurn_ is still cleared because that one wake covers its posts too.
    void wakeOwner(std::vector<MessageLoop*>& woken) override {
        if (!postedThisTurn_) return;
        postedThisTurn_ = false;
        if (std::find(woken.begin(), woken.end(), ownerWindow) != woken.end()) return;
        std::lock_guard<std::mutex> guard(postLock);
        if (!posting || ownerWindow == nullptr) return;
        ownerWindow->wake();
        woken.push_back(ownerWindow);
    }

private:
    // Queued without waking the window: the I/O thread wakes it once after
    // its turn (wakeOwner).
    bool post(unsigned message, WParam wParam, LParam lParam) {
        // Under postLock, so once close() clears posting, nothing more is queued. False means
        // nothing was queued, and the caller must free what the message would have owned.
        std::lock_guard<std::mutex> guard(postLock);
        if (!posting || ownerWindow == nullptr) return false;
        ownerWindow->postBatched(message, wParam, lParam);
        postedThisTurn_ = true;
        return true;
    }

    // Reads what the driver holds; returns the number of bytes taken in.
    std::uint64_t readAvailable() {
        std::uint8_t buffer[kReadBufferSize];
        const std::uint64_t storedBefore = stored_;
        for (;;) {
            // Unread bytes are never overwritten: the bytes still being
            // collected count as unread too.
            const std::uint64_t unread = stored_ - consumed.load(std::memory_order_acquire);
            // Bytes stored but not yet taken out fill the ring, those the delimiter still holds
            // among them, so space can reach zero even when every chunk has been taken.
            const int space = kRingSize - static_cast<int>(unread);
            if (space <= 0) {
                fail("receive ring full");
                return stored_ - storedBefore;
            }
            const int wanted = std::min(kReadBufferSize, space);
            ssize_t got;
            {
                std::lock_guard<std::mutex> guard(ioLock);
                got = ::read(fd, buffer, static_cast<std::size_t>(wanted));
            }
            if (got > 0) {
                store(buffer, static_cast<int>(got));
                if (got < wanted) break;  // the driver had no more
                continue;
            }
            // A read of 0 is end of file: the line's other side is gone.
            if (got == 0) {
                fail("port hung up");
                return stored_ - storedBefore;
            }
            if (errno == EINTR) continue;
            // The driver is empty, which is the usual end of a round of reads.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            fail(std::strerror(errno));
            return stored_ - storedBefore;
        }
        // Only after the driver has been drained is the delimiter told the input ran out; what
        // that finishes is posted.
        delimiter_.queueDrained(chunks_);
        postChunks();
        return stored_ - storedBefore;
    }

    // Bytes just read: into the ring, and the chunks they complete posted.
    void store(const std::uint8_t* data, int length) {
        serialTrace("read data后，长度为%d\n", length);
        // The delimiter puts the bytes into the ring and appends any chunks they finish to
        // chunks_; writeIndex is then taken from it.
        delimiter_.feed(data, length, chunks_);
        stored_ += static_cast<std::uint64_t>(length);
        // Published with release after the bytes are in the ring, so a window thread that loads it
        // with acquire sees them.
        writeIndex.store(delimiter_.writeIndex(), std::memory_order_release);
        // Restarts the silence timer that nextDeadlineMs reports.
        lastByteMs_ = monotonicMs();
        postChunks();
    }

    // A fresh list, as on the window thread there is no turn whose wakes could be shared.
    void wakeOwnerNow() {
        std::vector<MessageLoop*> woken;
        wakeOwner(woken);
    }

    // Writes the queue front to back until the device stops taking bytes. For a 300-byte front
    // with 100 sent, a write that takes 150 brings sent to 250; the next write returning EAGAIN
    // leaves the front queued.
    void writePending() {
        std::unique_lock<std::mutex> guard(ioLock);
        while (!pending.empty()) {
            PendingWrite& head = pending.front();
            const ssize_t put = ::write(fd, head.bytes.data() + head.sent, head.bytes.size() - head.sent);
            if (put > 0) {
                head.sent += static_cast<std::size_t>(put);
                if (head.sent == head.bytes.size()) pending.pop_front();
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // A write that returns 0 sets no errno, so it is reported as EIO.
            const int error = put < 0 ? errno : EIO;
            // Unlocked first, because fail() takes ioLock itself to clear the queue.
            guard.unlock();
            fail(std::strerror(error));
            return;
        }
        // Still true after EAGAIN, so the I/O thread keeps waiting for EPOLLOUT.
        hasPending.store(!pending.empty());
    }

    // Only the front counts: each deadline is set on the monotonic clock when its write is queued,
    // so later entries never have earlier deadlines.
    void checkWriteDeadline(std::uint64_t nowMs) {
        if (!hasPending.load()) return;
        bool late = false;
        {
            std::lock_guard<std::mutex> guard(ioLock);
            late = !pending.empty() && nowMs >= pending.front().deadlineMs;
        }
        if (late) fail("frame not taken by the device within 5 s");
    }

    void postChunks() {
        for (const DelimitedChunk& chunk : chunks_) {
            if (chunk.complete) {
                serialTrace("%s", "完整数据PostMessage\n");
            } else {
                serialTrace("未知数据PostMessage，长度为%d\n", chunk.length);
            }
            // Raised before the message is posted, so the handler can always take the chunk's
            // bytes; it grows even when posting is off and the record is dropped.
            announced.fetch_add(static_cast<std::uint64_t>(chunk.length), std::memory_order_release);
            auto* record =
                new ReceivedChunk{chunk.length, chunk.complete, portNumber, chunk.followedByHeader, openingId};
            // With posting off, no handler will own the record, so it is freed here.
            if (!post(WM_SERIAL_DATA, chunk.followedByHeader ? 1 : 0, chunkToLParam(record))) delete record;
        }
        chunks_.clear();
    }

    // The first communication error is reported once; the port then neither
    // reads nor writes until it is closed.
    void fail(const char* reason) {
        // exchange lets exactly one call go on; every later call returns here.
        if (failed.exchange(true)) return;
        {
            std::lock_guard<std::mutex> guard(ioLock);
            // Queued output is dropped, and later write() calls see failed and return false.
            pending.clear();
            hasPending.store(false);
        }
        serialTrace("COM%d communication error: %s\n", portNumber, reason);
        // Queued like the data chunks, so it comes after them in message order and shares their
        // wake.
        post(WM_SERIAL_ERROR, static_cast<WParam>(portNumber), 0);
    }

    // I/O thread only.
    FrameDelimiter delimiter_;
    std::vector<DelimitedChunk> chunks_;
    // Total bytes stored since the opening; together with consumed it gives how full the ring is.
    std::uint64_t stored_ = 0;
    std::uint64_t lastByteMs_ = 0;
    // Set by post() and consumed by wakeOwner, so a window is woken only when this port queued
    // something.
    bool postedThisTurn_ = false;
};

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(int number, int baudRate, MessageLoop* owner) {
    // A second open on an open port succeeds without changing its rate or owner.
    if (isOpen) return true;
    openFailure_.clear();
    // A line from the source takes precedence over the port table: no descriptor and no I/O
    // thread.
    if (std::shared_ptr<PortLine> line = portLineFor(number)) {
        state_ = std::make_shared<State>(-1, number, owner, line);
        line->opened(*state_);
        portNumber = number;
        isOpen = true;
        return true;
    }
    const std::string device = portDevicePath(number);
    if (device.empty()) {
        openFailure_ = formatText("COM%d is not in the port table", number);
        return false;
    }
    // O_NONBLOCK keeps the open, and every later read and write, from blocking; O_NOCTTY keeps the
    // device from becoming the controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        openFailure_ = openFailureText(device, errno);
        return false;
    }
    if (!claimExclusive(fd)) {
        // A lock refused with EWOULDBLOCK is reported as EBUSY, which gives the "another program"
        // hint.
        openFailure_ = openFailureText(device, errno == EWOULDBLOCK ? EBUSY : errno);
        ::close(fd);  // the claim was not made: nothing to give up
        return false;
    }
    // From here on the claim is made, so every failure goes through releaseAndClose.
    if (!configureRawPort(fd, baudRate) || !clearRts(fd)) {
        openFailure_ = openFailureText(device, errno) + " (setting the line up)";
        releaseAndClose(fd);
        return false;
    }
    // Has no result: a device without the setting is still used.
    requestLowLatency(fd, device);
    // Discards whatever the driver held before this opening, so none of it reaches the ring.
    if (!flushPortQueues(fd)) {
        openFailure_ = openFailureText(device, errno) + " (flushing its queues)";
        releaseAndClose(fd);
        return false;
    }
    std::shared_ptr<State> state;
    try {
        // make_shared may throw bad_alloc; the descriptor is then still this function's to close.
        state = std::make_shared<State>(fd, number, owner);
    } catch (const std::bad_alloc&) {
        openFailure_ = "out of memory";
        releaseAndClose(fd);
        return false;
    }
    if (!portio::add(state)) {  // the state gives the descriptor up
        openFailure_ = "the serial I/O thread did not take the port";
        return false;
    }
    state_ = std::move(state);
    serialTrace("%s", "Thread started\n");
    portNumber = number;
    isOpen = true;
    return true;
}

bool SerialPort::close() {
    if (state_) {
        {
            // Posting stops first, so no chunk or error is queued for this opening once close goes
            // on.
            std::lock_guard<std::mutex> guard(state_->postLock);
            state_->posting = false;
        }
        // When the I/O thread does not let go in time, it keeps the state
        // (ring, descriptor) alive until it does.
        if (state_->line) {
            state_->line->closed();
        } else {
            // Removing the last open device port also ends the I/O thread.
            portio::remove(state_, kReaderStopWaitMs);
        }
        state_.reset();
    }
    // Logs only when the port was open, so a second close does nothing here.
    if (isOpen) {
        isOpen = false;
        logRaw("串口[%d]关闭\n", portNumber);
        portNumber = 0;
    }
    return true;
}

bool SerialPort::write(const std::uint8_t* data, std::size_t length) {
    // A failed port takes no more output.
    if (!isOpen || !state_ || state_->failed.load()) return false;
    if (length == 0) return true;
    if (state_->line) {
        state_->line->write(data, length);
        return true;
    }
    State& s = *state_;
    std::size_t sent = 0;
    {
        std::lock_guard<std::mutex> guard(s.ioLock);
        // Writes at once only when nothing is queued, so new bytes never overtake earlier queued
        // ones.
        if (s.pending.empty()) {
            for (;;) {
                // Non-blocking, so a full device returns EAGAIN instead of waiting.
                const ssize_t put = ::write(s.fd, data + sent, length - sent);
                if (put > 0) {
                    sent += static_cast<std::size_t>(put);
                    if (sent == length) return true;
                    continue;
                }
                if (put < 0 && errno == EINTR) continue;
                // EAGAIN: the device is full. Any other failure is left to
                // the I/O thread, whose own attempt reports it.
                break;
            }
        }
        // The unsent tail is copied and gets kWriteTimeoutMs from now; if the device takes 100 of
        // 400 bytes, 300 are queued.
        s.pending.push_back(
            PendingWrite{std::vector<std::uint8_t>(data + sent, data + length), 0, monotonicMs() + kWriteTimeoutMs});
        s.hasPending.store(true);
    }
    // Called after ioLock is released; the I/O thread then watches for EPOLLOUT and picks up the
    // new deadline.
    portio::outputQueued(state_);
    return true;
}

// Copies up to `length` of the bytes announced but not yet taken, in two pieces when they wrap
// past the ring's end. With readIndex at kRingSize - 96 and 200 bytes available, 96 come from the
// end and 104 from the start, and readIndex becomes 104.
int SerialPort::takeReceived(std::uint8_t* out, int length) {
    if (!state_ || length <= 0) return 0;
    State& s = *state_;
    // Relaxed is enough, as only this thread stores consumed.
    const std::uint64_t consumed = s.consumed.load(std::memory_order_relaxed);
    const std::uint64_t available = s.announced.load(std::memory_order_acquire) - consumed;
    const int count = static_cast<int>(std::min<std::uint64_t>(available, static_cast<std::uint64_t>(length)));
    const int first = std::min(count, kRingSize - s.readIndex);
    std::memcpy(out, s.ring.get() + s.readIndex, static_cast<std::size_t>(first));
    std::memcpy(out + first, s.ring.get(), static_cast<std::size_t>(count - first));
    s.readIndex = (s.readIndex + count) % kRingSize;
    // Released after the copy, so the I/O thread reuses the space only once the bytes are out.
    s.consumed.store(consumed + static_cast<std::uint64_t>(count), std::memory_order_release);
    return count;
}

// Pairs with the release in store(), so bytes below this index are visible.
int SerialPort::writeIndex() const { return state_ ? state_->writeIndex.load(std::memory_order_acquire) : 0; }

// Window thread only, like the field it reads.
int SerialPort::readIndex() const { return state_ ? state_->readIndex : 0; }

const std::uint8_t* SerialPort::ring() const { return state_ ? state_->ring.get() : nullptr; }

std::uint64_t SerialPort::openingId() const { return state_ ? state_->openingId : 0; }

MessageLoop* SerialPort::ownerWindow() const { return state_ ? state_->ownerWindow : nullptr; }

bool SerialPort::failed() const { return state_ && state_->failed.load(); }

}  // namespace qv
