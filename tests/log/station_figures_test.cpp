// The station's figures from the records as they end.
#include "log/station_figures.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr std::uint64_t kMinute = 60'000;

DownloadRecord chip(int row, DownloadResult result, const char* csn = "0123456789ab", const char* port = "COM3") {
    DownloadRecord r;
    r.row = row;
    r.csn = csn;
    r.port = port;
    r.result = result;
    return r;
}

TEST(StationFigures, YieldCountsChipsOnlyNotPortsOrStoppedBatches) {
    StationFigures figures(0);
    EXPECT_EQ(figures.yieldPercent(), 0.0);
    figures.add(chip(1, DownloadResult::Success, "a1"), 1000);
    figures.add(chip(2, DownloadResult::Timeout, "a2"), 2000);
    figures.add(chip(1, DownloadResult::Success, "a3"), 3000);
    figures.add(chip(3, DownloadResult::Failed, "a4"), 4000);
    DownloadRecord openFailed;
    openFailed.row = 4;
    openFailed.result = DownloadResult::Failed;
    EXPECT_FALSE(figures.add(openFailed, 5000));
    EXPECT_FALSE(figures.add(chip(1, DownloadResult::Stopped, "a5"), 6000));
    EXPECT_EQ(figures.chipsDone(), 4);
    EXPECT_EQ(figures.chipsSucceeded(), 2);
    EXPECT_DOUBLE_EQ(figures.yieldPercent(), 50.0);
    EXPECT_DOUBLE_EQ(figures.firstPassPercent(), 50.0);
}

// A chip tried again and again is one chip: it counts in the yield once,
// with the result it got in the end, and in the first-pass yield with its
// first.
TEST(StationFigures, YieldIsPerChipWithFirstPassBesideIt) {
    StationFigures figures(0);
    std::uint64_t t = 0;
    for (int attempt = 0; attempt < 38; ++attempt) figures.add(chip(2, DownloadResult::Failed, "bad"), t += 1000);
    figures.add(chip(1, DownloadResult::Success, "good"), t += 1000);
    figures.add(chip(3, DownloadResult::Failed, "worn"), t += 1000);
    figures.add(chip(3, DownloadResult::Timeout, "worn"), t += 1000);
    figures.add(chip(3, DownloadResult::Success, "worn"), t += 1000);
    figures.add(chip(1, DownloadResult::Success, "good"), t += 1000);  // downloaded again: still one chip
    EXPECT_EQ(figures.chipsDone(), 3);
    EXPECT_EQ(figures.chipsSucceeded(), 2);
    EXPECT_NEAR(figures.yieldPercent(), 66.67, 0.01);
    EXPECT_NEAR(figures.firstPassPercent(), 33.33, 0.01);
    EXPECT_DOUBLE_EQ(figures.chipsPerHour(t), 3 * 60.0);  // three chips within the first minute
}

TEST(StationFigures, ChipsPerHourOverTheLastTenMinutes) {
    const struct {
        const char* what;
        std::uint64_t since;
        std::vector<std::uint64_t> ends;
        std::uint64_t now;
        double perHour;
    } cases[] = {
        // Six chips in the last ten minutes of a long run: 36 an hour.
        {"steady",
         0,
         {1 * kMinute, 21 * kMinute, 22 * kMinute, 24 * kMinute, 26 * kMinute, 28 * kMinute, 30 * kMinute},
         30 * kMinute,
         36.0},
        // Two minutes of work so far: per hour of the two minutes.
        {"young", 10 * kMinute, {11 * kMinute, 12 * kMinute}, 12 * kMinute, 60.0},
        // A few seconds: counted over a minute at least.
        {"just started", 0, {1000, 2000}, 3000, 120.0},
        {"idle for ten minutes", 0, {kMinute}, 12 * kMinute, 0.0},
    };
    for (const auto& c : cases) {
        StationFigures figures(c.since);
        for (std::uint64_t end : c.ends) {
            figures.add(chip(1, DownloadResult::Success, std::to_string(end).c_str()), end);
        }
        EXPECT_DOUBLE_EQ(figures.chipsPerHour(c.now), c.perHour) << c.what;
    }
}

TEST(StationFigures, ARowFailingThreeChipsInARowIsMarkedUntilItsNextSuccess) {
    StationFigures figures(0);
    const DownloadResult sequence[] = {DownloadResult::Failed, DownloadResult::Timeout, DownloadResult::Success,
                                       DownloadResult::Failed, DownloadResult::Failed};
    std::uint64_t t = 0;
    for (DownloadResult result : sequence) figures.add(chip(2, result, "aa", "COM5"), t += 1000);
    EXPECT_EQ(figures.failuresInARow(2), 2);
    EXPECT_FALSE(figures.rowMarked(2));
    // Another row's failure does not count for row 2.
    figures.add(chip(1, DownloadResult::Failed), t += 1000);
    EXPECT_FALSE(figures.rowMarked(2));
    figures.add(chip(2, DownloadResult::Timeout, "bb", "COM5"), t += 1000);
    EXPECT_TRUE(figures.rowMarked(2));
    // Stopping the batch is not the row's fault.
    figures.add(chip(2, DownloadResult::Stopped, "cc", "COM5"), t += 1000);
    EXPECT_TRUE(figures.rowMarked(2));
    figures.add(chip(2, DownloadResult::Success, "dd", "COM5"), t += 1000);
    EXPECT_FALSE(figures.rowMarked(2));

    const auto most = figures.mostFailedRow();
    ASSERT_TRUE(most);
    EXPECT_EQ(most->row, 2);
    EXPECT_EQ(most->failures, 5);
    EXPECT_EQ(most->port, "COM5");
    const StationFigures::RowChip* last = figures.lastChip(2);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->csn, "dd");
    EXPECT_EQ(last->result, DownloadResult::Success);
    EXPECT_EQ(figures.lastChip(3), nullptr);
}

TEST(StationFigures, NoMostFailedRowWhileEveryChipSucceeds) {
    StationFigures figures(0);
    figures.add(chip(1, DownloadResult::Success), 1000);
    EXPECT_FALSE(figures.mostFailedRow());
}

}  // namespace
}  // namespace qv
