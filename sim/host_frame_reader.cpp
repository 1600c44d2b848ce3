/*
 * Cuts received bytes, one call at a time, through the states Idle, Lead, Length, Body and Skip,
 * and returns an event when a sync run, a whole frame or a bad length completes. feed stamps every
 * byte's time, and expire and deadline measure that time against the frame gap to drop stalled
 * frames and end skips.
 */
#include "sim/host_frame_reader.h"

#include "sim/wire.h"

namespace qv::sim {

bool isHostCommand(std::uint8_t command) {
    return command == kCmdKeyBlock || command == kCmdParameters || command == kCmdData || command == kCmdExtra;
}

std::optional<HostFrameReader::Event> HostFrameReader::feed(std::uint8_t byte, TimePoint at) {
    // Stamped in every state, Skip included, so a skip lasts until the line has been quiet for a
    // whole gap.
    lastByte_ = at;
    switch (state_) {
        case State::Skip: return std::nullopt;
        case State::Lead:
            if (isHostCommand(byte)) {
                frame_.push_back(byte);
                state_ = State::Length;
                return std::nullopt;
            }
            // A lead not followed by a host command is dropped, and the byte is looked at again as
            // if between frames. So 0x55 0x55 starts a new lead, and a sync byte counts toward a
            // run.
            frame_.clear();
            state_ = State::Idle;
            [[fallthrough]];
        case State::Idle:
            if (byte == kSyncByte) {
                if (++syncRun_ == kSyncLength) {
                    syncRun_ = 0;
                    return Event{Event::Kind::Sync, 0, {}};
                }
                return std::nullopt;
            }
            syncRun_ = 0;
            if (byte == kHostLead) {
                frame_.assign(1, byte);
                state_ = State::Lead;
            }
            return std::nullopt;
        case State::Length:
            frame_.push_back(byte);
            if (frame_.size() == 4) {
                const std::size_t length = readLe16(frame_.data() + 2);
                // L is little-endian. L below 3 or above kMaxHostLength is reported at once with
                // the command byte, and the rest is skipped. Otherwise the frame is L plus the
                // four header bytes.
                if (length < 3 || length > kMaxHostLength) {
                    Event event{Event::Kind::BadLength, frame_[1], {}};
                    frame_.clear();
                    state_ = State::Skip;
                    return event;
                }
                expected_ = length + 4;
                state_ = State::Body;
            }
            return std::nullopt;
        case State::Body:
            frame_.push_back(byte);
            if (frame_.size() == expected_) {
                Event event{Event::Kind::Frame, frame_[1], std::move(frame_)};
                frame_.clear();
                state_ = State::Idle;
                return event;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

bool HostFrameReader::expire(TimePoint now) {
    if (state_ == State::Idle || now - lastByte_ < gap_) return false;
    // Only a stalled Length or Body frame is reported. A stalled lead or an ended skip returns
    // false.
    const bool dropped = state_ == State::Length || state_ == State::Body;
    frame_.clear();
    state_ = State::Idle;
    return dropped;
}

std::optional<TimePoint> HostFrameReader::deadline() const {
    if (state_ == State::Idle) return std::nullopt;
    return lastByte_ + gap_;
}

void HostFrameReader::reset() {
    state_ = State::Idle;
    syncRun_ = 0;
    frame_.clear();
}

}  // namespace qv::sim
