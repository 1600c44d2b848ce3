/*
 * Checks FrameDelimiter, which copies fed bytes into a caller's ring and cuts them into chunks. A
 * complete chunk is a frame: 0xAA, a command byte the delimiter accepts, a two-byte little-endian
 * length L, then L payload bytes. Other bytes leave as incomplete chunks when the queue drains,
 * after silence, or when a header follows them. The table cases replay scripts of reads,
 * queue-drained events and silences. They check each chunk's length and flags, plus the bytes left
 * pending. The other tests start the write index near the ring's end to cover wrap-around, and
 * time a long burst of stray headers.
 */
#include "serial/frame_delimiter.h"
#include "serial/serial_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qv {
namespace {

// One event of the reader: bytes from a read, the driver queue found empty,
// or 100 ms of silence.
struct Step {
    enum Kind { Read, Drained, Silence } kind;
    std::vector<std::uint8_t> bytes;
};

Step read(std::vector<std::uint8_t> bytes) { return {Step::Read, std::move(bytes)}; }
const Step drained{Step::Drained, {}};
const Step silence{Step::Silence, {}};

// A run of count copies of value.
std::vector<std::uint8_t> repeat(std::uint8_t value, int count) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(count), value);
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Expected chunk: length, complete, followed by a header.
struct Expect {
    int length;
    bool complete;
    bool followedByHeader;
};

struct DelimiterCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<Expect> chunks;  // every chunk, in order
    int pendingAfter;            // bytes still being collected at the end
};

std::vector<DelimiterCase> delimiterCases() {
    // Builds a frame with the length split low byte first. For example, frame(4, five bytes) gives
    // AA 04 05 00 plus the payload, 9 bytes.
    const auto frame = [](int command, std::vector<std::uint8_t> payload) {
        std::vector<std::uint8_t> bytes{0xAA, static_cast<std::uint8_t>(command),
                                        static_cast<std::uint8_t>(payload.size() & 0xFF),
                                        static_cast<std::uint8_t>(payload.size() >> 8)};
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    };
    // A worked case is "150 unknown bytes in short gaps". After three reads only 90 bytes are
    // held. The fourth read makes 120, and the following drain hands all 120 on; the last 30 go
    // out at silence. In "frame with L = 0", AA 03 00 00 completes at once, and the trailing AA 03
    // stays pending as 2 bytes.
    return {
        {"whole frame in one read", {read({0xAA, 0x01, 0x02, 0x00, 0x11, 0x22}), drained}, {{6, true, false}}, 0},
        {"unknown bytes before a header",
         {read({0x11, 0x22, 0x33, 0xAA, 0x05, 0x00, 0x00}), drained},
         {{3, false, true}, {4, true, false}},
         0},
        {"frame over several reads is posted once at its last byte",
         {read({0xAA, 0x02}), drained, read({0x03}), drained, read({0x00, 0x01, 0x02}), drained, read({0x03})},
         {{7, true, false}},
         0},
        {"AA 07 is not a header", {read({0xAA, 0x07, 0x00, 0x00}), drained, silence}, {{4, false, false}}, 0},
        {"AA 10 is a header", {read({0xAA, 0x10, 0x00, 0x00})}, {{4, true, false}}, 0},
        {"header split over two reads",
         {read({0x42, 0xAA}), drained, read({0x01, 0x00, 0x00})},
         {{1, false, true}, {4, true, false}},
         0},
        {"40 unknown bytes then silence", {read(repeat(0x42, 40)), drained, silence}, {{40, false, false}}, 0},
        {"150 unknown bytes in short gaps: posted once 100 are in and the queue is empty",
         {read(repeat(0x42, 30)), drained, read(repeat(0x42, 30)), drained, read(repeat(0x42, 30)), drained,
          read(repeat(0x42, 30)), drained, read(repeat(0x42, 30)), drained, silence},
         {{120, false, false}, {30, false, false}},
         0},
        {"unknown bytes are not posted while the queue still holds more",
         {read(repeat(0x42, 100)), read(repeat(0x42, 50)), drained},
         {{150, false, false}},
         0},
        {"AA 01 inside a payload does not cut the frame",
         {read(frame(4, {0xAA, 0x01, 0xAA, 0x02, 0x00}))},
         {{9, true, false}},
         0},
        {"frame with L = 0 is complete after its header",
         {read({0xAA, 0x03, 0x00, 0x00, 0xAA, 0x03})},
         {{4, true, false}},
         2},
        {"frames back to back",
         {read(concat({frame(1, {1, 2}), frame(2, {}), frame(0x10, {9})}))},
         {{6, true, false}, {4, true, false}, {5, true, false}},
         0},
        {"a stray single byte stays until more arrive",
         {read({0x42}), drained, silence, read({0xAA, 0x06, 0x00, 0x00})},
         {{1, false, true}, {4, true, false}},
         0},
        // A stray header with a large length must not swallow the replies that follow.
        {"frame that stops arriving is handed on after silence",
         {read({0xAA, 0x01, 0xFF, 0xFF, 0x01}), drained, silence, read({0xAA, 0x02, 0x00, 0x00})},
         {{5, false, false}, {4, true, false}},
         0},
        // A reply right behind a stray header is not lost with it.
        {"a whole frame behind a stray header comes out as a frame after silence",
         {read(concat({{0xAA, 0x01, 0xFF, 0xFF}, frame(1, {0x11, 0x22})})), drained, silence},
         {{4, false, true}, {6, true, false}},
         0},
        {"two stray headers before a frame",
         {read(concat({{0xAA, 0x02, 0xFF, 0x00, 0xAA, 0x03, 0xFF, 0x00}, frame(5, {})})), drained, silence},
         {{4, false, true}, {4, false, true}, {4, true, false}},
         0},
        {"what follows a frame found after silence is searched as usual",
         {read(concat({{0xAA, 0x01, 0x40, 0x00}, frame(2, {7}), {0x42, 0x43}})), silence},
         {{4, false, true}, {5, true, false}, {2, false, false}},
         0},
        {"silence right after a header",
         {read({0xAA, 0x01}), silence, read({0xAA, 0x01, 0x00, 0x00})},
         {{2, false, false}, {4, true, false}},
         0},
        // The command byte of a header may still be on the wire when 100
        // unknown bytes force a hand-over.
        {"a trailing AA is kept back when 100 unknown bytes are handed on",
         {read(concat({repeat(0x42, 119), {0xAA}})), drained, read({0x01, 0x00, 0x00})},
         {{119, false, false}, {4, true, false}},
         0},
    };
}

// Lets gtest print a case by its name instead of its fields.
void PrintTo(const DelimiterCase& c, std::ostream* os) { *os << c.name; }

class FrameDelimiterTable : public ::testing::TestWithParam<DelimiterCase> {};

TEST_P(FrameDelimiterTable, CutsTheStreamIntoChunks) {
    const DelimiterCase& c = GetParam();
    // The ring is large enough that no case wraps, so its first bytes must equal everything fed.
    std::vector<std::uint8_t> ring(4096, 0);
    FrameDelimiter delimiter(ring.data(), static_cast<int>(ring.size()));
    std::vector<DelimitedChunk> chunks;
    std::vector<std::uint8_t> fed;
    for (const Step& step : c.steps) {
        switch (step.kind) {
            case Step::Read:
                // Chunks from every step collect in one list, in order.
                delimiter.feed(step.bytes.data(), static_cast<int>(step.bytes.size()), chunks);
                fed.insert(fed.end(), step.bytes.begin(), step.bytes.end());
                break;
            case Step::Drained: delimiter.queueDrained(chunks); break;
            case Step::Silence: delimiter.silence(chunks); break;
        }
    }
    ASSERT_EQ(chunks.size(), c.chunks.size());
    int total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        EXPECT_EQ(chunks[i].length, c.chunks[i].length);
        EXPECT_EQ(chunks[i].complete, c.chunks[i].complete);
        EXPECT_EQ(chunks[i].followedByHeader, c.chunks[i].followedByHeader);
        if (chunks[i].complete) {
            // A complete chunk must begin with 0xAA at its running offset in the ring.
            EXPECT_EQ(ring[static_cast<std::size_t>(total)], 0xAA);
        }
        total += chunks[i].length;
    }
    // Every byte stored belongs to exactly one chunk or is still pending.
    EXPECT_EQ(total + delimiter.pendingBytes(), static_cast<int>(fed.size()));
    EXPECT_EQ(delimiter.pendingBytes(), c.pendingAfter);
    // Cutting never alters the stored bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(ring.begin(), ring.begin() + static_cast<long>(fed.size())), fed);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameDelimiterTable, ::testing::ValuesIn(delimiterCases()), [](const auto& info) {
    std::string name;
    // gtest parameter names may hold only letters, digits and underscores, so every other
    // character becomes '_'. The cast keeps isalnum defined for bytes above 127.
    for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

TEST(FrameDelimiter, FrameWrapsAtTheRingEnd) {
    auto ring = std::make_unique<std::uint8_t[]>(kRingSize);
    // The third argument is the starting write index. The frame's first two bytes take the ring's
    // last two slots and the other four land at 0 to 3, so writeIndex ends at 4.
    FrameDelimiter delimiter(ring.get(), kRingSize, 655'498);
    std::vector<DelimitedChunk> chunks;
    const std::uint8_t frame[] = {0xAA, 0x04, 0x02, 0x00, 0x5A, 0xA5};
    // Feeding three bytes at a time makes the frame complete only in the second call, after it has
    // wrapped.
    delimiter.feed(frame, 3, chunks);
    delimiter.feed(frame + 3, 3, chunks);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].length, 6);
    EXPECT_TRUE(chunks[0].complete);
    EXPECT_EQ(ring[655'498], 0xAA);
    EXPECT_EQ(ring[655'499], 0x04);
    EXPECT_EQ(ring[0], 0x02);
    EXPECT_EQ(ring[1], 0x00);
    EXPECT_EQ(ring[3], 0xA5);
    EXPECT_EQ(delimiter.writeIndex(), 4);
}

TEST(FrameDelimiter, HeaderWhosePairStraddlesTheRingEnd) {
    auto ring = std::make_unique<std::uint8_t[]>(kRingSize);
    // Starting here, 0xAA lands in the ring's last slot and its command byte at index 0.
    FrameDelimiter delimiter(ring.get(), kRingSize, 655'497);
    std::vector<DelimitedChunk> chunks;
    const std::uint8_t bytes[] = {0x42, 0x42, 0xAA, 0x01, 0x00, 0x00};
    delimiter.feed(bytes, 6, chunks);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].length, 2);
    EXPECT_EQ(chunks[1].length, 4);
    EXPECT_TRUE(chunks[1].complete);
}

TEST(FrameDelimiter, FrameBehindAStrayHeaderAcrossTheRingEnd) {
    auto ring = std::make_unique<std::uint8_t[]>(kRingSize);
    FrameDelimiter delimiter(ring.get(), kRingSize, 655'497);
    std::vector<DelimitedChunk> chunks;
    const std::uint8_t bytes[] = {0xAA, 0x01, 0xFF, 0xFF, 0xAA, 0x04, 0x01, 0x00, 0x5A};
    delimiter.feed(bytes, 9, chunks);
    // The stray header's length of 0xFFFF holds back everything behind it until silence.
    EXPECT_TRUE(chunks.empty());
    // Silence hands the stray header on as 4 bytes followed by a header, then the 5-byte frame as
    // complete.
    delimiter.silence(chunks);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].length, 4);
    EXPECT_EQ(chunks[1].length, 5);
    EXPECT_TRUE(chunks[1].complete);
    EXPECT_EQ(delimiter.pendingBytes(), 0);
}

// A long burst of stray headers, each swallowing the rest, then a whole
// frame: after silence every byte is handed on once, the frame as a frame,
// and the search does not start over behind each header (62 KiB of them took
// seconds when it did).
TEST(FrameDelimiter, LongBurstOfStrayHeadersIsSearchedThroughOnce) {
    auto ring = std::make_unique<std::uint8_t[]>(kRingSize);
    // Starting three slots before the end makes the burst wrap.
    FrameDelimiter delimiter(ring.get(), kRingSize, kRingSize - 3);
    std::vector<std::uint8_t> bytes;
    // 16,000 stray headers of 4 bytes each come to 64,000 bytes, and the 5-byte frame brings the
    // total to 64,005.
    for (int i = 0; i < 16'000; ++i) bytes.insert(bytes.end(), {0xAA, 0x01, 0xFF, 0xFF});
    bytes.insert(bytes.end(), {0xAA, 0x04, 0x01, 0x00, 0x5A});
    std::vector<DelimitedChunk> chunks;
    delimiter.feed(bytes.data(), static_cast<int>(bytes.size()), chunks);
    const auto began = std::chrono::steady_clock::now();
    delimiter.silence(chunks);
    // A single pass over the burst stays far under this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    int total = 0;
    for (const DelimitedChunk& chunk : chunks) total += chunk.length;
    EXPECT_EQ(total, static_cast<int>(bytes.size()));
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().complete);
    EXPECT_EQ(chunks.back().length, 5);
    // Only the final frame is complete; every stray header is handed on as an incomplete chunk.
    EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(), [](const DelimitedChunk& c) { return c.complete; }), 1);
    EXPECT_EQ(delimiter.pendingBytes(), 0);
}

}  // namespace
}  // namespace qv
