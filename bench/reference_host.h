/*
 * Runs the download conversation on several serial ports at once, from one ppoll loop, and times
 * each channel from a shared start to its end. ReferenceImage builds the step-3 parameter block
 * once; hostFrame wraps each payload in a host frame; openRawPort prepares a port; and
 * ReferenceHost keeps one State per channel. Each pass of run fires due timers (the sync patterns
 * and held-back frames), polls, writes queued output, reads replies, and feeds whole frames to
 * handle, which moves that channel's phase forward. The image must outlive the host, channels are
 * added before run, and channels() reads the results afterwards.
 */
#pragma once
// The reference host: the download conversation with nothing else in the
// way. One poll loop drives every channel; the image is in memory; frames are
// built as they are needed and written at once. It keeps the waits the
// download prescribes (a sync pattern every 10 ms, the first one 10 ms after
// the start; the send delays before steps 2 and 3) so that what it takes is
// what a host can take on these chips, and the tool is measured against it.
//
// It speaks to Q8-series chips with an unsigned image and no extra files:
// sync, identity, step 2, step 3, data packets, verify report, step-6 finish.
#include "bench/ideal_time.h"
#include "image/sha256.h"
#include "wire/crc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace qv::bench {

using BenchClock = std::chrono::steady_clock;

// Unsigned image held whole, with the two blocks that describe it.
struct ReferenceImage {
    // The whole image; sendPacket slices it into 1,024-byte packets.
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> parameterBlock;  // 272 bytes

    // Lays out the 272-byte block. Bytes 8 to 11 hold the image length, low byte first, cut to 32
    // bits. The SHA-256 digest of the image follows from byte 12. Bytes 268 to 271 hold a
    // CRC-32/MPEG-2, and everything else stays zero.
    explicit ReferenceImage(std::vector<std::uint8_t> data) : bytes(std::move(data)) {
        parameterBlock.assign(272, 0);
        const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
        for (int i = 0; i < 4; ++i) parameterBlock[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        const Sha256Digest digest = sha256(bytes.data(), bytes.size());
        std::copy(digest.begin(), digest.end(), parameterBlock.begin() + 12);
        // The check value is computed after the length and digest are in place, so it covers them;
        // it spans every byte before itself.
        const std::uint32_t crc = crc32Mpeg2(parameterBlock.data(), 268);
        for (int i = 0; i < 4; ++i) parameterBlock[268 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    // A partial last packet counts as a whole one: a 2,500-byte image needs 3 packets (1,024 +
    // 1,024 + 452).
    std::uint64_t packets() const { return packetCount(bytes.size()); }
};

// A frame sent by the host: 0x55, command, L, payload, CRC-16 low byte first.
inline std::vector<std::uint8_t> hostFrame(std::uint8_t command, const std::uint8_t* payload, std::size_t size) {
    // L counts the payload plus the two CRC bytes. A full 1,024-byte packet therefore has L =
    // 1,026 and a 1,030-byte frame. The 287-byte step-2 payload gives the 293 bytes of
    // kStep2FrameBytes.
    std::vector<std::uint8_t> frame;
    frame.reserve(size + 6);
    const std::size_t l = size + 2;
    frame.insert(frame.end(), {0x55, command, static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8)});
    frame.insert(frame.end(), payload, payload + size);
    // The CRC covers the lead byte, command, L and payload, that is, everything already in the
    // frame.
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// Opens a port device raw, 8N1, no flow control, at `baud` (921,600 or
// 2,000,000; a pseudo-terminal ignores the rate). Throws with the reason.
inline int openRawPort(const std::string& device, long baud) {
    // The port is non-blocking, so reads and writes in the poll loop return EAGAIN instead of
    // stalling every other channel.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(device + ": " + std::strerror(errno));
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        throw std::runtime_error(device + ": not a terminal");
    }
    ::cfmakeraw(&tio);
    // cfmakeraw leaves the stop-bit count and hardware flow control alone, so they are cleared
    // here to get one stop bit and no RTS/CTS.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | CS8;
    // Any rate below 2,000,000 is set as 921,600.
    const speed_t speed = baud >= 2000000 ? B2000000 : B921600;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    ::tcsetattr(fd, TCSANOW, &tio);
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

class ReferenceHost {
public:
    // A channel's outcome. channels() hands out copies of it after run.
    struct Channel {
        std::string name;
        int fd = -1;
        bool done = false;
        std::string failure;  // empty while all is well
        BenchClock::time_point started;
        BenchClock::time_point ended;
        // Counts data replies with status 0. A packet that had to be resent still counts once.
        std::uint64_t packetsAcknowledged = 0;
        // Meaningful only once end() has stamped `ended`. run does this for every channel before
        // it returns, unless poll throws.
        double seconds() const { return std::chrono::duration<double>(ended - started).count(); }
    };

    // Only a reference is kept, so the image must outlive the host.
    explicit ReferenceHost(const ReferenceImage& image) : image_(image) {}

    // Takes ownership of an open port.
    void addChannel(std::string name, int fd) {
        // Each channel starts in the Sync phase. The destructor closes its descriptor.
        State s;
        s.channel.name = std::move(name);
        s.channel.fd = fd;
        states_.push_back(std::move(s));
    }

    // Runs every channel to its end or until `timeout`; true when all succeeded.
    bool run(std::chrono::milliseconds timeout) {
        // Every channel shares one start time. The first sync pattern goes out one period after
        // it, matching idealDownloadTime.
        const auto start = BenchClock::now();
        for (State& s : states_) {
            s.channel.started = start;
            s.nextAt = start + std::chrono::milliseconds(kSyncPeriodMs);
        }
        std::vector<pollfd> fds;
        for (;;) {
            auto now = BenchClock::now();
            bool open = false;
            // The wake time starts at the run's deadline and shrinks to the nearest timer. A
            // channel that only waits for a reply has no timer and is woken by POLLIN.
            BenchClock::time_point wakeAt = start + timeout;
            for (State& s : states_) {
                if (s.finished()) continue;
                open = true;
                // fire moves nextAt forward, or clears `delayed`, so the second test sees the
                // channel's next timer, if any.
                if (s.timed() && s.nextAt <= now) fire(s, now);
                if (s.timed() && s.nextAt < wakeAt) wakeAt = s.nextAt;
            }
            // Every channel has ended, by success or failure.
            if (!open) break;
            // Checked after the timers fire, so a timer due exactly at the deadline still runs.
            // Every channel left open is then failed, which gives it an end time.
            if (now >= start + timeout) {
                for (State& s : states_) {
                    if (!s.finished()) fail(s, "no end within the time limit", now);
                }
                break;
            }
            fds.clear();
            for (State& s : states_) {
                // A finished channel keeps its slot with descriptor -1, which ppoll ignores. This
                // keeps fds[i] matched to states_[i] below. POLLOUT is asked for only while a
                // frame has unwritten bytes and is not being held back; otherwise a writable port
                // would wake the loop at once.
                const short events = s.finished() ? 0 : static_cast<short>(POLLIN | (s.pending() ? POLLOUT : 0));
                fds.push_back(pollfd{s.finished() ? -1 : s.channel.fd, events, 0});
            }
            // A timer that is already due gives a zero wait, so ppoll only gathers ready events
            // and returns.
            const auto waitNs =
                std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - now).count());
            timespec wait{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
            // An interrupted poll counts as an ordinary wake-up.
            if (::ppoll(fds.data(), fds.size(), &wait, nullptr) < 0 && errno != EINTR) {
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            }
            now = BenchClock::now();
            for (std::size_t i = 0; i < states_.size(); ++i) {
                State& s = states_[i];
                if (s.finished()) continue;
                if ((fds[i].revents & POLLOUT) != 0) flushOut(s, now);
                // A hang-up that comes together with readable data goes through readIn. It reads
                // what is left and fails the channel when read returns 0.
                if ((fds[i].revents & POLLIN) != 0)
                    readIn(s, now);
                else if ((fds[i].revents & (POLLHUP | POLLERR)) != 0)
                    fail(s, "port hung up", now);
            }
        }
        bool allOk = true;
        // True only if every channel reached done. A failure or the time limit leaves it false.
        // With no channels it is true.
        for (const State& s : states_) allOk = allOk && s.channel.done;
        return allOk;
    }

    std::vector<Channel> channels() const {
        std::vector<Channel> out;
        for (const State& s : states_) out.push_back(s.channel);
        return out;
    }

    // Every added port is closed, whether its channel succeeded or not.
    ~ReferenceHost() {
        for (State& s : states_) {
            if (s.channel.fd >= 0) ::close(s.channel.fd);
        }
    }
    ReferenceHost(const ReferenceHost&) = delete;
    ReferenceHost& operator=(const ReferenceHost&) = delete;

private:
    // The phases in conversation order. During Verify nothing is sent: the host waits for the
    // chip's own report.
    enum class Phase { Sync, Step2, Step3, Data, Verify, Finish, Ended };

    struct State {
        Channel channel;
        Phase phase = Phase::Sync;
        BenchClock::time_point nextAt;  // next sync pattern, or the delayed frame
        bool delayed = false;           // `out` waits for nextAt
        std::vector<std::uint8_t> out;  // the frame being written (kept for a resend)
        // How much of `out` has reached the port. resend sets it back to 0.
        std::size_t written = 0;
        std::vector<std::uint8_t> in;  // received bytes not yet taken as frames
        std::uint64_t packet = 0;      // index of the packet in flight
        // Starts at the fresh-record 1,000 ms, so the step-2 delay is 100 ms. After the identity
        // frame it holds the chip's own time-out, which sets the step-3 delay.
        int rxTimeoutMs = kFreshRecordRxTimeoutMs;
        std::uint16_t stage = 0;

        bool finished() const { return phase == Phase::Ended; }
        // Sync runs on its periodic timer. Other phases are timed only while a frame is held back.
        bool timed() const { return phase == Phase::Sync || delayed; }
        bool pending() const { return !delayed && written < out.size(); }
    };

    void fire(State& s, BenchClock::time_point now) {
        if (s.phase == Phase::Sync) {
            // A sync pattern that does not fit in the port's queue is simply
            // not sent; the next period sends another.
            const std::uint8_t sync[kSyncPatternBytes] = {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99};
            [[maybe_unused]] const ssize_t ignored = ::write(s.channel.fd, sync, sizeof sync);
            // The next pattern is scheduled from the planned time, not from `now`, to keep a 10 ms
            // cadence. If the loop woke more than a period late, the schedule restarts from `now`
            // instead of sending a burst of overdue patterns.
            s.nextAt += std::chrono::milliseconds(kSyncPeriodMs);
            if (s.nextAt < now) s.nextAt = now + std::chrono::milliseconds(kSyncPeriodMs);
            return;
        }
        // The held-back frame is now due. Whatever the port does not take at once goes out on
        // later POLLOUT events.
        s.delayed = false;
        flushOut(s, now);
    }

    // Replaces any earlier frame. With a positive delay the frame waits for nextAt, and fire then
    // writes it.
    void send(State& s, std::vector<std::uint8_t> frame, int delayMs, BenchClock::time_point now) {
        s.out = std::move(frame);
        s.written = 0;
        if (delayMs > 0) {
            s.delayed = true;
            s.nextAt = now + std::chrono::milliseconds(delayMs);
            return;
        }
        s.delayed = false;
        flushOut(s, now);
    }

    // Writes the whole current frame again from its first byte.
    void resend(State& s, BenchClock::time_point now) {
        s.written = 0;
        flushOut(s, now);
    }

    // Writes until the frame is done or the port queue is full (EAGAIN). The rest follows when
    // poll reports POLLOUT.
    void flushOut(State& s, BenchClock::time_point now) {
        while (s.written < s.out.size()) {
            const ssize_t n = ::write(s.channel.fd, s.out.data() + s.written, s.out.size() - s.written);
            if (n > 0) {
                s.written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            fail(s, std::string("write: ") + std::strerror(errno), now);
            return;
        }
    }

    // Drains the port until EAGAIN, then parses. A read of 0 means the other end hung up.
    void readIn(State& s, BenchClock::time_point now) {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(s.channel.fd, buffer, sizeof buffer);
            if (n > 0) {
                s.in.insert(s.in.end(), buffer, buffer + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                fail(s, "port hung up", now);
                return;
            }
            break;
        }
        takeFrames(s, now);
    }

    // The command bytes accepted after the 0xAA lead of a chip frame. Scanning for the pair rather
    // than the lead alone skips stray 0xAA bytes.
    static bool isChipCommand(std::uint8_t c) { return (c >= 1 && c <= 6) || c == 0x10; }

    // The scan skips bytes until it finds a lead and a known command. The frame length is 4 + L: a
    // status reply with L = 3 is 7 bytes, and the identity frame with L = 36 is 40. A frame not
    // yet fully received stays in `in` for the next read.
    void takeFrames(State& s, BenchClock::time_point now) {
        std::size_t pos = 0;
        while (!s.finished()) {
            while (pos + 1 < s.in.size() && !(s.in[pos] == 0xAA && isChipCommand(s.in[pos + 1]))) ++pos;
            // The lead, command and both L bytes are needed before the length is known.
            if (pos + 4 > s.in.size()) break;
            const std::size_t total = 4 + (s.in[pos + 2] | (s.in[pos + 3] << 8));
            if (pos + total > s.in.size()) break;
            const std::uint8_t* f = s.in.data() + pos;
            // Fewer than 6 bytes cannot hold a check value. A CRC mismatch, compared low byte
            // first, ends the channel.
            if (total < 6 || crc16(f, total - 2) != (f[total - 2] | (f[total - 1] << 8))) {
                fail(s, "reply with a bad check value", now);
                break;
            }
            handle(s, f, total, now);
            pos += total;
        }
        // Drops the skipped bytes and the handled frames. An incomplete frame starting at pos is
        // kept.
        s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(std::min(pos, s.in.size())));
    }

    static std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

    // The status is the first payload byte. Status 4 means send again for steps 2, 3 and 6, and
    // wait for another report in Verify. In Data, statuses 1 to 3 are fatal, and any other nonzero
    // status resends the packet.
    void handle(State& s, const std::uint8_t* f, std::size_t size, BenchClock::time_point now) {
        const std::uint8_t command = f[1];
        const std::uint8_t status = size > 4 ? f[4] : 0xFF;
        switch (s.phase) {
            case Phase::Sync:
                if (command != 0x01 || size < 40) return;  // leftovers of an earlier conversation
                return onIdentity(s, f, now);
            case Phase::Step2:
                if (!expect(s, command, 0x02, now)) return;
                if (status == 4) return resend(s, now);
                if (status != 0) return fail(s, "step 2 refused, status " + std::to_string(status), now);
                s.phase = Phase::Step3;
                // The step-3 delay comes from the chip's own time-out. A timing word of 0x0064
                // gives 100 ms and no delay; 0x0278 gives 120 × 2 = 240 ms, and the delay is held
                // to 100 ms.
                return send(s, hostFrame(0x03, image_.parameterBlock.data(), image_.parameterBlock.size()),
                            sendDelayMs(s.rxTimeoutMs), now);
            case Phase::Step3:
                if (!expect(s, command, 0x03, now)) return;
                if (status == 4) return resend(s, now);
                if (status != 0) return fail(s, "step 3 refused, status " + std::to_string(status), now);
                s.phase = Phase::Data;
                s.packet = 0;
                return sendPacket(s, now);
            case Phase::Data:
                if (!expect(s, command, 0x04, now)) return;
                if (status == 1 || status == 2 || status == 3) {
                    return fail(s,
                                "packet " + std::to_string(s.packet + 1) + " refused, status " + std::to_string(status),
                                now);
                }
                if (status != 0) return resend(s, now);
                ++s.channel.packetsAcknowledged;
                // With 3 packets, the third acknowledgement raises the index to 3. Nothing more is
                // sent; the channel waits for the verify report.
                if (++s.packet < image_.packets()) return sendPacket(s, now);
                s.phase = Phase::Verify;
                return;
            case Phase::Verify: {
                if (!expect(s, command, 0x05, now)) return;
                if (status == 4) return;  // the chip reports again
                if (status != 0) return fail(s, "verify failed, status " + std::to_string(status), now);
                s.phase = Phase::Finish;
                const std::uint8_t finish = 0x03;
                // The finish frame carries the single sub-command byte 3 and is sent without
                // delay.
                return send(s, hostFrame(0x06, &finish, 1), 0, now);
            }
            case Phase::Finish:
                if (!expect(s, command, 0x06, now)) return;
                if (status == 4) return resend(s, now);
                if (status != 0) return fail(s, "step 6 refused, status " + std::to_string(status), now);
                // The only place done is set. fail() leaves it false.
                s.channel.done = true;
                return end(s, now);
            case Phase::Ended: return;
        }
    }

    // A reply to any other step ends the channel.
    bool expect(State& s, std::uint8_t command, std::uint8_t wanted, BenchClock::time_point now) {
        if (command == wanted) return true;
        fail(s, "unexpected reply to step " + std::to_string(command) + " while waiting for " + std::to_string(wanted),
             now);
        return false;
    }

    // The stage word is at payload offset 0 (frame byte 4), and a signed word at byte 14 must be
    // at least 1. Where the timing word sits depends on the stage: byte 12 for 0x1111, byte 32 for
    // 0x7777. Any other stage gives 0, which makes the time-out 0 ms and the step-3 delay 0.
    void onIdentity(State& s, const std::uint8_t* f, BenchClock::time_point now) {
        s.stage = le16(f + 4);
        const auto cInfo = static_cast<std::int16_t>(le16(f + 14));
        if (cInfo < 1) return fail(s, "the reference host speaks to Q8-series chips only", now);
        const std::uint16_t timing = s.stage == 0x1111 ? le16(f + 12) : s.stage == 0x7777 ? le16(f + 32) : 0;
        // Computed before rxTimeoutMs is replaced, so step 2 is held back 100 ms on a fresh
        // record.
        const int delay = sendDelayMs(s.rxTimeoutMs);  // from what was known before this chip
        s.rxTimeoutMs = chipRxTimeoutMs(timing);
        // The stage word echoed back, followed by a 285-byte key block left all zero.
        std::vector<std::uint8_t> payload(2 + 285, 0);
        payload[0] = static_cast<std::uint8_t>(s.stage);
        payload[1] = static_cast<std::uint8_t>(s.stage >> 8);
        s.phase = Phase::Step2;
        send(s, hostFrame(0x02, payload.data(), payload.size()), delay, now);
    }

    // The last packet carries what remains. For 2,500 bytes, packet index 2 starts at offset 2,048
    // and carries 452 bytes.
    void sendPacket(State& s, BenchClock::time_point now) {
        const std::size_t offset = static_cast<std::size_t>(s.packet) * kPacketPayloadBytes;
        const std::size_t n = std::min<std::size_t>(kPacketPayloadBytes, image_.bytes.size() - offset);
        send(s, hostFrame(0x04, image_.bytes.data() + offset, n), 0, now);
    }

    // Records the reason and ends the channel, with done still false.
    void fail(State& s, const std::string& why, BenchClock::time_point now) {
        s.channel.failure = why;
        end(s, now);
    }

    void end(State& s, BenchClock::time_point now) {
        s.phase = Phase::Ended;
        s.channel.ended = now;
    }

    const ReferenceImage& image_;
    std::vector<State> states_;
};

}  // namespace qv::bench
