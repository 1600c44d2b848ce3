#include "serial/frame_delimiter.h"

#include "wire/frame.h"

namespace qv {

FrameDelimiter::FrameDelimiter(std::uint8_t* ring, int ringSize, int writeIndex)
    : ring_(ring), ringSize_(ringSize), writeIndex_(writeIndex) {}

void FrameDelimiter::emit(std::vector<DelimitedChunk>& out, int length, bool complete, bool followedByHeader) {
    out.push_back(DelimitedChunk{length, complete, followedByHeader});
}

void FrameDelimiter::feed(const std::uint8_t* data, int length, std::vector<DelimitedChunk>& out) {
    for (int i = 0; i < length; ++i) {
        ring_[writeIndex_] = data[i];
        if (++writeIndex_ == ringSize_) writeIndex_ = 0;
        scan(data[i], out);
    }
}

void FrameDelimiter::scan(std::uint8_t byte, std::vector<DelimitedChunk>& out) {
    ++count_;
    if (inFrame_) {
        // The third and fourth bytes are the little-endian length field.
        if (count_ == 3) {
            lengthLow_ = byte;
        } else if (count_ == 4) {
            expected_ = 4 + lengthLow_ + 256 * byte;
        }
        if (count_ >= 4 && count_ >= expected_) {
            emit(out, expected_, true, false);
            inFrame_ = false;
            count_ = 0;
            expected_ = 4;
        }
    } else if (count_ >= 2 && previous_ == kChipLead && isDeviceCommand(byte)) {
        // A header is only looked for outside a frame, so 0xAA inside a
        // payload never cuts a frame.
        inFrame_ = true;
        if (count_ > 2) emit(out, count_ - 2, false, true);
        count_ = 2;
        expected_ = 4;
    }
    previous_ = byte;
}

void FrameDelimiter::queueDrained(std::vector<DelimitedChunk>& out) {
    if (inFrame_ || count_ < kUnknownFlushBytes) return;
    // A trailing 0xAA may be the first byte of a header whose command byte
    // is still on the wire; keep it so the frame is not lost.
    const int keep = previous_ == 0xAA ? 1 : 0;
    emit(out, count_ - keep, false, false);
    count_ = keep;
    expected_ = 4;
}

void FrameDelimiter::silence(std::vector<DelimitedChunk>& out) {
    if (inFrame_) rescanStalledFrame(out);
    if (count_ < 2) return;
    emit(out, count_, false, false);
    count_ = 0;
    expected_ = 4;
}

void FrameDelimiter::rescanStalledFrame(std::vector<DelimitedChunk>& out) {
    // A frame that stopped arriving may have begun at a stray header whose
    // length swallowed a whole reply behind it. Its 0xAA becomes unknown data
    // and the bytes after it are searched again, so that reply still comes
    // out as a frame. A header met on the way whose frame cannot end within
    // the bytes there are is given up at once in the same way, so a burst of
    // stray headers is searched through once, not once per header.
    const int pending = count_;
    int start = writeIndex_ - pending;
    if (start < 0) start += ringSize_;
    const auto byteAt = [&](int offset) {
        const int index = start + offset;
        return ring_[index >= ringSize_ ? index - ringSize_ : index];
    };
    int lead = 0;  // offset of the lead byte given up
    while (inFrame_) {
        inFrame_ = false;
        count_ = 1;
        expected_ = 4;
        previous_ = 0;
        for (int offset = lead + 1; offset < pending; ++offset) {
            const bool searching = !inFrame_;
            scan(byteAt(offset), out);
            if (!inFrame_) continue;
            if (searching) lead = offset - 1;
            const int left = pending - 1 - offset;
            if (count_ >= 4 && expected_ - count_ > left) break;  // cannot end here: give it up
        }
    }
}

}  // namespace qv
