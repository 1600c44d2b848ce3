#pragma once
// Cuts the received byte stream into chunks while storing it in the receive
// ring. A chunk is one complete device frame (lead byte 0xAA, a command byte
// 1..6 or 0x10, a 16-bit little-endian length L, 4 + L bytes in all) or a
// run of unknown bytes. Every stored byte belongs to exactly one chunk, in
// order, so the receiver can take chunks out of the ring by length alone.
//
// The serial I/O thread feeds it what each read returns and tells it when the
// driver's queue is empty and when 100 ms passed without a byte.
#include <cstdint>
#include <vector>

namespace qv {

struct DelimitedChunk {
    int length = 0;
    bool complete = false;
    bool followedByHeader = false;  // unknown data handed on because a header followed
};

class FrameDelimiter {
public:
    // Unknown data handed on once this much has gathered and the queue is empty.
    static constexpr int kUnknownFlushBytes = 100;
    // Silence after which pending bytes are handed on as unknown data.
    static constexpr int kSilenceMs = 100;

    // `ring` of `ringSize` bytes, written from `writeIndex` on.
    FrameDelimiter(std::uint8_t* ring, int ringSize, int writeIndex = 0);

    // Stores the bytes in the ring and appends every chunk they complete.
    void feed(const std::uint8_t* data, int length, std::vector<DelimitedChunk>& out);
    // The driver holds no more bytes: unknown data of 100 bytes or more is
    // handed on (a trailing 0xAA is kept back, it may begin a header).
    void queueDrained(std::vector<DelimitedChunk>& out);
    // No byte for kSilenceMs: whatever is pending is handed on as unknown
    // data and the search for a header starts afresh. Of a frame that stopped
    // arriving, only its lead byte is given up at once: the bytes after it are
    // searched again, and whole frames among them are handed on as frames. A
    // single stray byte stays until more arrive.
    void silence(std::vector<DelimitedChunk>& out);

    // Bytes stored but not yet part of a handed-on chunk.
    int pendingBytes() const { return count_; }
    // True when silence() would hand something on.
    bool silenceWouldFlush() const { return count_ >= 2; }
    bool inFrame() const { return inFrame_; }
    int writeIndex() const { return writeIndex_; }

private:
    // One byte already stored in the ring, through the header search.
    void scan(std::uint8_t byte, std::vector<DelimitedChunk>& out);
    // After silence, the pending bytes of a frame that stopped arriving are
    // searched again from the byte after its lead byte.
    void rescanStalledFrame(std::vector<DelimitedChunk>& out);
    void emit(std::vector<DelimitedChunk>& out, int length, bool complete, bool followedByHeader);

    std::uint8_t* ring_;
    int ringSize_;
    int writeIndex_;
    int count_ = 0;
    bool inFrame_ = false;
    int expected_ = 4;
    std::uint8_t lengthLow_ = 0;
    std::uint8_t previous_ = 0;
};

}  // namespace qv
