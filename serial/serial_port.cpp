#include "serial/serial_port.h"

#include "log/download_log.h"
#include "platform/message_loop.h"
#include "platform/window_messages.h"
#include "serial/frame_delimiter.h"
#include "serial/port_config.h"
#include "serial/port_table.h"
#include "serial/received_chunk.h"
#include "serial/serial_trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

std::uint64_t monotonicMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::atomic<std::uint64_t> lastOpeningId{0};

constexpr int kReadBufferSize = 1'024;

struct PendingWrite {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    std::uint64_t deadlineMs = 0;
};

}  // namespace

struct SerialPort::State {
    State(int portFd, int wake, int number, MessageLoop* owner)
        : fd(portFd), wakeFd(wake), portNumber(number), ownerWindow(owner),
          openingId(++lastOpeningId), ring(std::make_unique_for_overwrite<std::uint8_t[]>(kRingSize)) {}
    ~State() {
        ::close(fd);
        ::close(wakeFd);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const int fd;
    const int wakeFd;
    const int portNumber;
    MessageLoop* const ownerWindow;
    const std::uint64_t openingId;
    const std::unique_ptr<std::uint8_t[]> ring;

    std::atomic<bool> running{true};
    std::atomic<bool> failed{false};

    // Ring accounting in bytes since the opening: stored by the reader,
    // handed over in posted chunks, taken out by the window thread.
    std::atomic<int> writeIndex{0};
    std::atomic<std::uint64_t> announced{0};
    std::atomic<std::uint64_t> consumed{0};
    int readIndex = 0;  // window thread only

    // Cleared by close under the lock, so nothing is posted after close.
    std::mutex postLock;
    bool posting = true;

    // Reads and writes of the device never overlap; the lock also guards the
    // output the device has not taken yet.
    std::mutex ioLock;
    std::deque<PendingWrite> pending;
    std::atomic<bool> hasPending{false};

    std::mutex exitLock;
    std::condition_variable exitSignal;
    bool exited = false;

    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    bool post(unsigned message, WParam wParam, LParam lParam) {
        std::lock_guard<std::mutex> guard(postLock);
        if (!posting || ownerWindow == nullptr) return false;
        ownerWindow->post(message, wParam, lParam);
        return true;
    }
};

namespace {

using State = SerialPort::State;

// Everything the reader thread keeps between loops.
class Reader {
public:
    explicit Reader(State& state) : s_(state), delimiter_(state.ring.get(), kRingSize, 0) { chunks_.reserve(64); }

    void run() {
        while (s_.running.load()) {
            pollfd fds[2] = {};
            fds[0].fd = s_.failed.load() ? -1 : s_.fd;
            fds[0].events = static_cast<short>(POLLIN | (s_.hasPending.load() ? POLLOUT : 0));
            fds[1].fd = s_.wakeFd;
            fds[1].events = POLLIN;
            const int ready = ::poll(fds, 2, pollTimeoutMs());
            if (ready < 0 && errno != EINTR) {
                fail("poll failed");
                continue;
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t ignored = 0;
                (void)!::read(s_.wakeFd, &ignored, sizeof ignored);
            }
            if (!s_.running.load() || s_.failed.load()) continue;
            const short events = ready > 0 ? fds[0].revents : 0;
            if (events & POLLNVAL) {
                fail("port no longer valid");
                continue;
            }
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                // A line that reports hang-up or error yet gives no byte is gone.
                if (readAvailable() == 0 && (events & (POLLHUP | POLLERR))) fail("port hung up");
            }
            if (!s_.failed.load() && s_.hasPending.load()) writePending();
            if (!s_.failed.load()) checkWriteDeadline();
            if (!s_.failed.load() && delimiter_.silenceWouldFlush() &&
                monotonicMs() >= lastByteMs_ + FrameDelimiter::kSilenceMs) {
                delimiter_.silence(chunks_);
                postChunks();
            }
        }
    }

private:
    int pollTimeoutMs() {
        if (s_.failed.load()) return -1;
        const std::uint64_t now = monotonicMs();
        std::uint64_t deadline = UINT64_MAX;
        if (delimiter_.silenceWouldFlush()) deadline = lastByteMs_ + FrameDelimiter::kSilenceMs;
        if (s_.hasPending.load()) {
            std::lock_guard<std::mutex> guard(s_.ioLock);
            if (!s_.pending.empty()) deadline = std::min(deadline, s_.pending.front().deadlineMs);
        }
        if (deadline == UINT64_MAX) return -1;
        if (deadline <= now) return 0;
        return static_cast<int>(std::min<std::uint64_t>(deadline - now, 60'000));
    }

    // Reads what the driver holds; returns the number of bytes taken in.
    std::uint64_t readAvailable() {
        std::uint8_t buffer[kReadBufferSize];
        const std::uint64_t storedBefore = stored_;
        for (;;) {
            // Unread bytes are never overwritten: the bytes still being
            // collected count as unread too.
            const std::uint64_t unread = stored_ - s_.consumed.load(std::memory_order_acquire);
            const int space = kRingSize - static_cast<int>(unread);
            if (space <= 0) {
                fail("receive ring full");
                return stored_ - storedBefore;
            }
            const int wanted = std::min(kReadBufferSize, space);
            ssize_t got;
            {
                std::lock_guard<std::mutex> guard(s_.ioLock);
                got = ::read(s_.fd, buffer, static_cast<std::size_t>(wanted));
            }
            if (got > 0) {
                serialTrace("read data后，长度为%d\n", static_cast<int>(got));
                delimiter_.feed(buffer, static_cast<int>(got), chunks_);
                stored_ += static_cast<std::uint64_t>(got);
                s_.writeIndex.store(delimiter_.writeIndex(), std::memory_order_release);
                lastByteMs_ = monotonicMs();
                postChunks();
                if (got < wanted) break;  // the driver had no more
                continue;
            }
            if (got == 0) {
                fail("port hung up");
                return stored_ - storedBefore;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            fail(std::strerror(errno));
            return stored_ - storedBefore;
        }
        delimiter_.queueDrained(chunks_);
        postChunks();
        return stored_ - storedBefore;
    }

    void writePending() {
        std::unique_lock<std::mutex> guard(s_.ioLock);
        while (!s_.pending.empty()) {
            PendingWrite& head = s_.pending.front();
            const ssize_t put = ::write(s_.fd, head.bytes.data() + head.sent, head.bytes.size() - head.sent);
            if (put > 0) {
                head.sent += static_cast<std::size_t>(put);
                if (head.sent == head.bytes.size()) s_.pending.pop_front();
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            const int error = put < 0 ? errno : EIO;
            guard.unlock();
            fail(std::strerror(error));
            return;
        }
        s_.hasPending.store(!s_.pending.empty());
    }

    void checkWriteDeadline() {
        if (!s_.hasPending.load()) return;
        bool late = false;
        {
            std::lock_guard<std::mutex> guard(s_.ioLock);
            late = !s_.pending.empty() && monotonicMs() >= s_.pending.front().deadlineMs;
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
            s_.announced.fetch_add(static_cast<std::uint64_t>(chunk.length), std::memory_order_release);
            auto* record = new ReceivedChunk{chunk.length, chunk.complete, s_.portNumber, chunk.followedByHeader,
                                             s_.openingId};
            if (!s_.post(WM_SERIAL_DATA, chunk.followedByHeader ? 1 : 0, chunkToLParam(record))) delete record;
        }
        chunks_.clear();
    }

    // The first communication error is reported once; the port then neither
    // reads nor writes until it is closed.
    void fail(const char* reason) {
        if (s_.failed.exchange(true)) return;
        {
            std::lock_guard<std::mutex> guard(s_.ioLock);
            s_.pending.clear();
            s_.hasPending.store(false);
        }
        serialTrace("COM%d communication error: %s\n", s_.portNumber, reason);
        s_.post(WM_SERIAL_ERROR, static_cast<WParam>(s_.portNumber), 0);
    }

    State& s_;
    FrameDelimiter delimiter_;
    std::vector<DelimitedChunk> chunks_;
    std::uint64_t stored_ = 0;
    std::uint64_t lastByteMs_ = 0;
};

void readerMain(std::shared_ptr<State> state) {
    {
        Reader reader(*state);
        reader.run();
    }
    std::lock_guard<std::mutex> guard(state->exitLock);
    state->exited = true;
    state->exitSignal.notify_all();
}

}  // namespace

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(int number, int baudRate, MessageLoop* owner) {
    if (isOpen) return true;
    const std::string device = portDevicePath(number);
    if (device.empty()) return false;
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (!claimExclusive(fd) || !configureRawPort(fd, baudRate) || !clearRts(fd)) {
        ::close(fd);
        return false;
    }
    requestLowLatency(fd, device);
    if (!flushPortQueues(fd)) {
        ::close(fd);
        return false;
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        ::close(fd);
        return false;
    }
    std::shared_ptr<State> state;
    try {
        state = std::make_shared<State>(fd, wake, number, owner);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        ::close(wake);
        return false;
    }
    try {
        reader_ = std::thread(readerMain, state);
    } catch (const std::system_error&) {
        return false;  // the state closes both descriptors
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
            std::lock_guard<std::mutex> guard(state_->postLock);
            state_->posting = false;
        }
        state_->running.store(false);
        state_->wake();
        bool ended = false;
        {
            std::unique_lock<std::mutex> guard(state_->exitLock);
            ended = state_->exitSignal.wait_for(guard, std::chrono::milliseconds(kReaderStopWaitMs),
                                                [this] { return state_->exited; });
        }
        if (reader_.joinable()) {
            if (ended) {
                reader_.join();
            } else {
                // The thread keeps the state (ring, descriptors) alive until it ends.
                reader_.detach();
            }
        }
        state_.reset();
    }
    if (isOpen) {
        isOpen = false;
        logRaw("串口[%d]关闭\n", portNumber);
        portNumber = 0;
    }
    return true;
}

bool SerialPort::write(const std::uint8_t* data, std::size_t length) {
    if (!isOpen || !state_ || state_->failed.load()) return false;
    if (length == 0) return true;
    State& s = *state_;
    std::size_t sent = 0;
    {
        std::lock_guard<std::mutex> guard(s.ioLock);
        if (s.pending.empty()) {
            for (;;) {
                const ssize_t put = ::write(s.fd, data + sent, length - sent);
                if (put > 0) {
                    sent += static_cast<std::size_t>(put);
                    if (sent == length) return true;
                    continue;
                }
                if (put < 0 && errno == EINTR) continue;
                // EAGAIN: the device is full. Any other failure is left to
                // the reader, whose own attempt reports it.
                break;
            }
        }
        s.pending.push_back(PendingWrite{std::vector<std::uint8_t>(data + sent, data + length), 0,
                                         monotonicMs() + kWriteTimeoutMs});
        s.hasPending.store(true);
    }
    s.wake();
    return true;
}

int SerialPort::takeReceived(std::uint8_t* out, int length) {
    if (!state_ || length <= 0) return 0;
    State& s = *state_;
    const std::uint64_t consumed = s.consumed.load(std::memory_order_relaxed);
    const std::uint64_t available = s.announced.load(std::memory_order_acquire) - consumed;
    const int count = static_cast<int>(std::min<std::uint64_t>(available, static_cast<std::uint64_t>(length)));
    const int first = std::min(count, kRingSize - s.readIndex);
    std::memcpy(out, s.ring.get() + s.readIndex, static_cast<std::size_t>(first));
    std::memcpy(out + first, s.ring.get(), static_cast<std::size_t>(count - first));
    s.readIndex = (s.readIndex + count) % kRingSize;
    s.consumed.store(consumed + static_cast<std::uint64_t>(count), std::memory_order_release);
    return count;
}

int SerialPort::writeIndex() const { return state_ ? state_->writeIndex.load(std::memory_order_acquire) : 0; }

int SerialPort::readIndex() const { return state_ ? state_->readIndex : 0; }

const std::uint8_t* SerialPort::ring() const { return state_ ? state_->ring.get() : nullptr; }

std::uint64_t SerialPort::openingId() const { return state_ ? state_->openingId : 0; }

MessageLoop* SerialPort::ownerWindow() const { return state_ ? state_->ownerWindow : nullptr; }

bool SerialPort::failed() const { return state_ && state_->failed.load(); }

}  // namespace qv
