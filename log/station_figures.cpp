/*
 * Keeps running figures from the records of ended attempts: add() updates counts of distinct chips
 * keyed by CSN, a capped CSN memory, a queue of end ticks for the rate, and per-row failure state,
 * which the other methods only read. The queue is trimmed only at its front, so end ticks are
 * taken to rise from one add() to the next.
 */
#include "log/station_figures.h"

#include <algorithm>

namespace qv {

namespace {

// The rate's divisor is at least this long: one chip 5 s after start gives 60 per hour, not 720.
constexpr std::uint64_t kShortestRateSpanMs = 60 * 1000;

}  // namespace

bool StationFigures::add(const DownloadRecord& record, std::uint64_t endTick) {
    // False tells the caller nothing was counted.
    if (!record.csn || record.result == DownloadResult::Stopped) {
        return false;
    }
    const bool ok = record.result == DownloadResult::Success;
    // A known CSN keeps its entry, so a retried chip adds to chips_, firstPass_ and the end ticks
    // only at its first attempt.
    const auto [chip, isNew] = succeededByCsn_.try_emplace(*record.csn, false);
    if (isNew) {
        ++chips_;
        firstPass_ += ok ? 1 : 0;
        recentEnds_.push_back(endTick);
        csnOrder_.push_back(*record.csn);
    }
    // A chip that failed first and succeeds on a retry adds to succeeded_ once; later successes
    // add nothing.
    if (ok && !chip->second) {
        chip->second = true;
        ++succeeded_;
    }
    // A forgotten chip stays in chips_ and succeeded_.
    if (csnOrder_.size() > kChipsRemembered) {
        succeededByCsn_.erase(csnOrder_.front());
        csnOrder_.pop_front();
    }
    // An end older than the window before this tick can fall in no later window of chipsPerHour.
    while (!recentEnds_.empty() && recentEnds_.front() + kChipRateWindowMs < endTick) {
        recentEnds_.pop_front();  // older than any rate asked for from now on
    }
    Row& row = rows_[record.row];
    // Only Success clears the run; Failed and Timeout both count as failures.
    if (ok) {
        row.failuresInARow = 0;
    } else {
        ++row.failures;
        ++row.failuresInARow;
        row.lastFailedPort = record.port.value_or("");
    }
    row.last = RowChip{*record.csn, record.result, record.endedUnixMs};
    return true;
}

double StationFigures::yieldPercent() const { return chips_ > 0 ? 100.0 * succeeded_ / chips_ : 0.0; }

double StationFigures::firstPassPercent() const { return chips_ > 0 ? 100.0 * firstPass_ / chips_ : 0.0; }

double StationFigures::chipsPerHour(std::uint64_t nowTick) const {
    const std::uint64_t from = nowTick > kChipRateWindowMs ? nowTick - kChipRateWindowMs : 0;
    const auto recent =
        std::count_if(recentEnds_.begin(), recentEnds_.end(), [from](std::uint64_t end) { return end >= from; });
    const std::uint64_t ran = nowTick > sinceTick_ ? nowTick - sinceTick_ : 0;
    // 30 chips 5 minutes after start: 30 * 3600000 / 300000 = 360 per hour.
    const std::uint64_t span = std::clamp(ran, kShortestRateSpanMs, kChipRateWindowMs);
    return static_cast<double>(recent) * 3'600'000.0 / static_cast<double>(span);
}

std::optional<StationFigures::RowFailures> StationFigures::mostFailedRow() const {
    std::optional<RowFailures> most;
    for (const auto& [number, row] : rows_) {
        // Strictly greater keeps the first row of the ascending map, so a tie goes to the lowest
        // row.
        if (row.failures > 0 && (!most || row.failures > most->failures)) {
            most = RowFailures{number, row.failures, row.lastFailedPort};
        }
    }
    return most;
}

int StationFigures::failuresInARow(int row) const {
    const auto found = rows_.find(row);
    return found != rows_.end() ? found->second.failuresInARow : 0;
}

const StationFigures::RowChip* StationFigures::lastChip(int row) const {
    const auto found = rows_.find(row);
    return found != rows_.end() && found->second.last ? &*found->second.last : nullptr;
}

}  // namespace qv
