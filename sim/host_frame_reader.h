#pragma once
// Cuts the bytes a chip receives into the host's frames and sync patterns.
//
// Between frames the chip looks for a 0x55 lead byte followed by one of the
// host's commands (2, 3, 4 or 6); everything else there is noise, except that
// ten 0x99 bytes in a row are a sync pattern. A frame is delimited by its length
// field; a length the chip cannot hold is reported at once and the rest of that
// frame is skipped until the line has been quiet for the frame gap. A frame left
// incomplete for the frame gap is dropped.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace qv::sim {

using SimClock = std::chrono::steady_clock;
using TimePoint = SimClock::time_point;

// Largest L a chip takes: the step-6 data frame (1024 bytes, sub-command, CRC)
// with some room, so that a near miss is answered as a length error.
constexpr std::size_t kMaxHostLength = 1100;

class HostFrameReader {
public:
    struct Event {
        enum class Kind { Sync, Frame, BadLength } kind = Kind::Sync;
        std::uint8_t command = 0;
        std::vector<std::uint8_t> frame;  // Frame: the whole frame, lead byte to CRC
    };

    explicit HostFrameReader(std::chrono::microseconds gap) : gap_(gap) {}

    std::optional<Event> feed(std::uint8_t byte, TimePoint at);
    // Drops an incomplete frame (true) or ends a skip once the line was quiet
    // for the gap.
    bool expire(TimePoint now);
    std::optional<TimePoint> deadline() const;
    void reset();
    bool betweenFrames() const { return state_ == State::Idle || state_ == State::Lead; }

private:
    enum class State { Idle, Lead, Length, Body, Skip };

    std::chrono::microseconds gap_;
    State state_ = State::Idle;
    int syncRun_ = 0;
    std::vector<std::uint8_t> frame_;
    std::size_t expected_ = 0;
    TimePoint lastByte_{};
};

bool isHostCommand(std::uint8_t command);

}  // namespace qv::sim
