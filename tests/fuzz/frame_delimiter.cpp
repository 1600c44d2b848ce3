// The frame delimiter of the serial reader, fed in random slices with the
// reader's other two events (queue drained, silence) in between. Mode bit 0
// of the first byte chooses the stream: the input's bytes as they are, or
// whole device frames built from them. Always: the chunks handed out plus
// the bytes still pending are exactly the bytes fed, in order, and the ring
// holds each chunk's bytes where the receiver takes them out; a complete
// chunk is one device frame (0xAA, a device command, L + 4 bytes). A stream
// of whole frames, fed without silence, comes out as exactly those frames.
#include "fuzz/fuzz_support.h"

#include "serial/frame_delimiter.h"
#include "serial/serial_port.h"
#include "wire/frame.h"

#include <algorithm>

namespace {

using qv::fuzz::Bytes;
using qv::fuzz::check;

constexpr std::uint8_t kCommands[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10};

struct Receiver {
    const std::uint8_t* ring;
    int ringSize;
    int readIndex;
    const Bytes& stream;
    std::size_t taken = 0;
    std::vector<Bytes> frames;

    void take(const std::vector<qv::DelimitedChunk>& chunks) {
        for (const qv::DelimitedChunk& chunk : chunks) {
            check(chunk.length > 0, "an empty chunk");
            check(taken + static_cast<std::size_t>(chunk.length) <= stream.size(), "a chunk of bytes never fed");
            Bytes bytes;
            for (int i = 0; i < chunk.length; ++i) {
                bytes.push_back(ring[readIndex]);
                if (++readIndex == ringSize) readIndex = 0;
            }
            check(std::equal(bytes.begin(), bytes.end(), stream.begin() + static_cast<long>(taken)),
                  "the ring does not hold the bytes fed at this chunk's place");
            taken += bytes.size();
            if (chunk.complete) {
                check(!chunk.followedByHeader, "a frame marked as unknown data before a header");
                check(bytes.size() >= 4 && bytes[0] == qv::kChipLead && qv::isDeviceCommand(bytes[1]) &&
                          static_cast<std::size_t>(bytes[2] | (bytes[3] << 8)) + 4 == bytes.size(),
                      "a complete chunk that is not one device frame");
                frames.push_back(bytes);
            }
        }
    }
};

// Whole device frames from the input: command, length, payload.
Bytes framesFrom(qv::fuzz::InputReader& input, std::vector<Bytes>& frames) {
    Bytes stream;
    while (!input.empty()) {
        const std::uint8_t command = kCommands[input.byte() % sizeof kCommands];
        const std::size_t length = input.byte() % 64 + (input.byte() & 1 ? 32 * input.byte() : 0);
        Bytes frame{qv::kChipLead, command, static_cast<std::uint8_t>(length & 0xFF),
                    static_cast<std::uint8_t>(length >> 8)};
        const Bytes payload = input.bytes(length);
        frame.insert(frame.end(), payload.begin(), payload.end());
        frame.resize(length + 4, 0xAA);  // an input that runs out pads with lead bytes
        frames.push_back(frame);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::uint8_t> ring(qv::kRingSize);
    qv::fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();
    const bool wholeFrames = (mode & 1) != 0;
    // Start near the end of the ring, so that chunks wrap around it.
    const int start = qv::kRingSize - 1 - input.word() % 2048;
    // Slices: one byte of the schedule each, the stream after the schedule.
    const std::size_t scheduleLength = input.byte();
    const Bytes schedule = input.bytes(scheduleLength);
    std::vector<Bytes> sentFrames;
    const Bytes stream = wholeFrames ? framesFrom(input, sentFrames) : input.rest();

    qv::FrameDelimiter delimiter(ring.data(), static_cast<int>(ring.size()), start);
    Receiver receiver{ring.data(), static_cast<int>(ring.size()), start, stream, 0, {}};
    std::vector<qv::DelimitedChunk> chunks;
    std::size_t fed = 0;
    std::size_t step = 0;
    const auto settle = [&] {
        receiver.take(chunks);
        chunks.clear();
        check(receiver.taken + static_cast<std::size_t>(delimiter.pendingBytes()) == fed,
              "chunks and pending bytes do not add up to the bytes fed");
    };
    while (fed < stream.size()) {
        const std::uint8_t op = schedule.empty() ? 0xFF : schedule[step++ % schedule.size()];
        const std::size_t slice = std::min<std::size_t>(stream.size() - fed, 1 + (op >> 2) * (op >> 2));
        delimiter.feed(stream.data() + fed, static_cast<int>(slice), chunks);
        fed += slice;
        settle();
        if ((op & 3) == 1) {
            delimiter.queueDrained(chunks);
            settle();
        } else if ((op & 3) == 2 && !wholeFrames) {
            delimiter.silence(chunks);
            settle();
        }
    }
    if (wholeFrames) {
        check(delimiter.pendingBytes() == 0, "whole frames left bytes pending");
        check(receiver.frames == sentFrames, "whole frames did not come out as the frames sent");
        return 0;
    }
    // The line falls silent: everything but a single stray byte comes out.
    delimiter.silence(chunks);
    settle();
    check(delimiter.pendingBytes() < 2, "silence left several bytes pending");
    return 0;
}
