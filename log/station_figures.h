#pragma once
// The station's figures, kept from the records of the attempts as they end:
// chips done, yield, chips per hour over the last ten minutes, the row that
// failed most often, and per row its last chip and how many chips in a row
// it has failed. A record counts when a chip identified itself and the
// attempt was not stopped: a port that did not open or a stopped batch says
// nothing about chips. Chips are told apart by their CSN, so a chip tried
// again and again is one chip in the yield and the rate.
#include "log/download_record.h"

#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>

namespace qv {

constexpr std::uint64_t kChipRateWindowMs = 10 * 60 * 1000;
// A row failing this many chips in a row points at its socket or cable.
constexpr int kFailuresInARowMark = 3;
// Chips remembered by CSN; beyond this many the oldest is forgotten, and
// counts as a new chip should it come back.
constexpr std::size_t kChipsRemembered = 200'000;

class StationFigures {
public:
    struct RowChip {
        std::string csn;
        DownloadResult result = DownloadResult::Failed;
        std::int64_t endedUnixMs = 0;
    };
    struct RowFailures {
        int row = 0;
        int failures = 0;
        std::string port;  // of the row's last failed chip
    };

    // Counting starts at `nowTick` (milliseconds of a steady clock).
    explicit StationFigures(std::uint64_t nowTick = 0) : sinceTick_(nowTick) {}

    // Returns whether the record counted as a chip.
    bool add(const DownloadRecord& record, std::uint64_t endTick);

    // Distinct chips, and those of them that succeeded at some attempt.
    int chipsDone() const { return chips_; }
    int chipsSucceeded() const { return succeeded_; }
    // Succeeded chips per chip done, in percent; 0 before the first chip.
    double yieldPercent() const;
    // Chips whose first attempt succeeded, per chip done, in percent.
    double firstPassPercent() const;
    // Chips ended within the last ten minutes, per hour of that time; while
    // counting has run less than ten minutes, per hour of the time it has
    // run (a minute at least).
    double chipsPerHour(std::uint64_t nowTick) const;
    // The row with the most failed chips (the lowest row of a tie); none
    // before the first failure.
    std::optional<RowFailures> mostFailedRow() const;
    int failuresInARow(int row) const;
    bool rowMarked(int row) const { return failuresInARow(row) >= kFailuresInARowMark; }
    // The last chip of a row (1 for the first), or null.
    const RowChip* lastChip(int row) const;

private:
    struct Row {
        int failures = 0;
        int failuresInARow = 0;
        std::string lastFailedPort;
        std::optional<RowChip> last;
    };

    std::uint64_t sinceTick_;
    int chips_ = 0;
    int succeeded_ = 0;
    int firstPass_ = 0;
    std::unordered_map<std::string, bool> succeededByCsn_;
    std::deque<std::string> csnOrder_;  // oldest first, to forget
    std::deque<std::uint64_t> recentEnds_;
    std::map<int, Row> rows_;
};

}  // namespace qv
