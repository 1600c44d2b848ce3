/*
 * Builds host frames byte by byte from the wire layout and reads chip frames from a raw serial
 * port. hostFrame adds the shared header and CRC, and the other builders assemble a payload and
 * pass it to hostFrame. Host owns one non-blocking descriptor. send loops until the whole buffer
 * is written. readFrame keeps unconsumed bytes in pending_ between calls, which is why silentFor
 * answers false while any are buffered. close can run any number of times, and the destructor
 * calls it.
 */
#include "sim_host.h"

#include "wire/crc.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace qv::simtest {

namespace {

// Writes the low byte first; bits above 16 are dropped.
void putLe16(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void putLe32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// readFrame treats 0xAA as the start of a frame only when one of these command bytes follows it.
bool isChipCommand(std::uint8_t c) { return (c >= 1 && c <= 6) || c == 0x10; }

}  // namespace

Bytes hostFrame(std::uint8_t command, const Bytes& payload) {
    Bytes frame{0x55, command};
    // The length counts the payload plus the two CRC bytes, so an empty payload gives L = 2.
    putLe16(frame, static_cast<unsigned>(payload.size() + 2));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The CRC-16 covers everything built so far (0x55, command, length and payload) and is
    // appended low byte first.
    putLe16(frame, crc16(frame.data(), frame.size()));
    return frame;
}

Bytes keyBlockFrame(std::uint16_t stage, const Bytes& keyBlock) {
    Bytes payload;
    // The stage comes first as two little-endian bytes, and the key block follows unchanged.
    putLe16(payload, stage);
    payload.insert(payload.end(), keyBlock.begin(), keyBlock.end());
    return hostFrame(0x02, payload);
}

Bytes parameterBlock(std::uint32_t length, const Sha256Digest& digest, bool eraseAll) {
    // Offsets 0..6 are zero, the erase flag is at 7, the length at 8..11 and the digest at 12..43.
    Bytes block(7, 0);
    block.push_back(eraseAll ? 0xF0 : 0x00);
    putLe32(block, length);
    block.insert(block.end(), digest.begin(), digest.end());
    // Pads with zeros up to offset 268: the digest ends at 44, which leaves 224 zero bytes.
    block.resize(268, 0);
    // Appends the CRC-32/MPEG-2 of bytes 0..267 little-endian, for 272 bytes in all; the refusal
    // tests flip byte 268 to break it.
    putLe32(block, crc32Mpeg2(block.data(), block.size()));
    return block;
}

Bytes parameterFrame(const Bytes& block) { return hostFrame(0x03, block); }

Bytes dataFrame(const std::uint8_t* data, std::size_t size) { return hostFrame(0x04, Bytes(data, data + size)); }

Bytes extraHeaderFrame(bool eraseOnly, bool encrypted, std::uint32_t address, std::uint32_t length,
                       const Sha256Digest& digest) {
    // Command 0x06 carries a sub-command in its first payload byte: 0x01 opens an area (here),
    // 0x02 carries area data and 0x03 finishes.
    Bytes payload{0x01, static_cast<std::uint8_t>(eraseOnly), static_cast<std::uint8_t>(encrypted)};
    putLe32(payload, address);
    putLe32(payload, length);
    payload.insert(payload.end(), digest.begin(), digest.end());
    return hostFrame(0x06, payload);
}

Bytes extraDataFrame(const std::uint8_t* data, std::size_t size) {
    Bytes payload{0x02};
    payload.insert(payload.end(), data, data + size);
    return hostFrame(0x06, payload);
}

Bytes extraFinishFrame() { return hostFrame(0x06, Bytes{0x03}); }

Bytes syncPattern() { return Bytes(10, 0x99); }

// The same seed and size give the same bytes on every run, because mt19937 is deterministic; only
// the low 8 bits of each 32-bit draw are kept.
Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

Sha256Digest digestOf(const Bytes& data) { return sha256(data.data(), data.size()); }

// Unlike hostFrame, the CRC is appended high byte first; data is taken by value and returned with
// the two bytes added.
Bytes withBigEndianCrc16(Bytes data) {
    const std::uint16_t crc = crc16(data.data(), data.size());
    data.push_back(static_cast<std::uint8_t>(crc >> 8));
    data.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return data;
}

Host::Host(const std::string& path) {
    // With O_NONBLOCK, send and readFrame wait in poll rather than blocking in write or read;
    // O_NOCTTY keeps the port from becoming the controlling terminal.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    // Raw mode turns off echo, line editing and byte translation, so frames pass through
    // unchanged.
    termios settings{};
    ::tcgetattr(fd_, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd_, TCSANOW, &settings);
}

Host::~Host() { close(); }

// Setting fd_ to -1 makes a second call, or the destructor after an explicit close, do nothing.
void Host::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Partial writes resume where they stopped; when write returns 0 or -1, such as on a full buffer,
// the loop waits up to 100 ms for POLLOUT before retrying.
void Host::send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

// Scans pending_ for a complete frame first and reads from the port only when none is there; any
// bytes past the returned frame stay for the next call.
std::optional<ChipFrame> Host::readFrame(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A complete frame in what has arrived?
        std::size_t start = 0;
        // Stops at the first 0xAA followed by a chip command. If there is none, start ends at
        // size-1, so the last byte survives in case it is an 0xAA whose command byte has not
        // arrived.
        while (start + 1 < pending_.size() && !(pending_[start] == 0xAA && isChipCommand(pending_[start + 1]))) {
            ++start;
        }
        // The four header bytes (0xAA, command, length low, length high) must all be present
        // before the length can be read.
        if (start + 4 <= pending_.size()) {
            // The length is little-endian, and the frame is 4 + length bytes long: L = 3 (one
            // payload byte plus the CRC) means 7 bytes.
            const std::size_t length = pending_[start + 2] | (pending_[start + 3] << 8);
            if (start + 4 + length <= pending_.size()) {
                ChipFrame frame;
                // Bytes in front of the frame are reported here and erased together with the
                // frame.
                frame.skipped.assign(pending_.begin(), pending_.begin() + static_cast<long>(start));
                frame.command = pending_[start + 1];
                const std::uint8_t* raw = pending_.data() + start;
                // A length below 2 leaves no room for a CRC, so the payload stays empty, crcOk
                // stays false and status() returns 0xFF.
                if (length >= 2) {
                    frame.payload.assign(raw + 4, raw + 4 + length - 2);
                    // The CRC covers the header and payload (length + 2 bytes); the stored CRC is
                    // in the last two bytes, low byte first.
                    const std::uint16_t crc = crc16(raw, length + 2);
                    frame.crcOk = (raw[length + 2] | (raw[length + 3] << 8)) == crc;
                }
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start + 4 + length));
                return frame;
            }
        }
        // The remaining time is recomputed on every pass, so a poll that times out or is
        // interrupted loops back and ends with nullopt here.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // A read of 0 or -1 ends the wait only on a hang-up; any other failure keeps looping until
        // the time runs out.
        if (n > 0)
            pending_.insert(pending_.end(), buffer, buffer + n);
        else if ((p.revents & POLLHUP) != 0)
            return std::nullopt;
    }
}

bool Host::silentFor(int ms) {
    // Bytes already buffered count as arrived, so the port is not polled at all.
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    // Polls once without reading, so any bytes that arrive stay queued in the descriptor.
    return ::poll(&p, 1, ms) == 0;
}

// Watches in 20 ms slices for a hang-up or error, and reads and discards up to 256 bytes at a time
// (pending_ is not touched); a failed read also counts as hung up.
bool Host::hungUp(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 20);
        if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
        if ((p.revents & POLLIN) != 0) {
            std::uint8_t buffer[256];
            if (::read(fd_, buffer, sizeof buffer) < 0) return true;
        }
    }
    return false;
}

}  // namespace qv::simtest
