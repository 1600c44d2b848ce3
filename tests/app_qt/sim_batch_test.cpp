// A whole batch in the window against simulated chips, started with the
// Start button and driven by Qt's event loop on the real clock.
#include "qt_window_support.h"
#include "sim/chip_sim.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

using test::QtWindow;
using test::WindowProgramDir;

// Runs real batches through the window against simulated chips. The Start button begins each
// batch, and the test pumps Qt's event loop until the success counter reaches its target. It then
// checks each row's bar, status and port box against the simulator's record of what each chip
// received. kGreen is the bar colour of a finished row.
constexpr QColor kGreen(0, 205, 0);

TEST(WindowBatch, StartDownloadsEveryChipAndShowsGreenRowsAndCountedSuccesses) {
    WindowProgramDir dir;
    // 20,580 bytes, which each chip's record must show as received in full.
    const std::string image = dir.writeImage("app.bin", 20 * 1024 + 100);
    sim::SimOptions options;
    options.programDir = dir.path();
    // Chips are numbered from COM3, so the three chips appear as COM3 to COM5 in the rows.
    options.firstCom = 3;
    sim::ChipSim chips(options);
    for (int i = 0; i < 3; ++i) {
        sim::ChipConfig chip;
        chip.usb = sim::UsbIdentity::UartAdapter;
        chips.addChip(chip);
    }
    chips.start();
    // A long pause after each success keeps the rows showing it.
    dir.writeConfig({{"allowChooseFile", "1"},
                     {"filePath", image},
                     {"batchSize", "3"},
                     {"downloadsGapTimeSecond", "600"},
                     {"successCount", "2"},
                     {"totalCount", "4"}});

    QtWindow w;
    w.startDriver();
    w.window.initWindowMode();
    ASSERT_EQ(w.rowPort(0), "COM3");
    ASSERT_EQ(w.rowPort(2), "COM5");

    w.click(kStartStopButton);
    EXPECT_EQ(w.text(kStartStopButton), "Stop Download");
    EXPECT_FALSE(w.enabled(kBrowseButton));
    // The counters start at 2 and 4, so three successes make them 5 and 7.
    ASSERT_TRUE(test::processEventsUntil([&] { return w.text(kSuccessCountText) == "5"; }, 60'000))
        << "successes: " << w.text(kSuccessCountText).toStdString();

    EXPECT_EQ(w.text(kTotalCountText), "7");
    for (int i = 0; i < 3; ++i) {
        const RowProgressBar* bar = w.row(i).progressBar;
        EXPECT_EQ(bar->barColor(), kGreen) << i;
        EXPECT_EQ(bar->value(), bar->maximum()) << i;
        EXPECT_GT(bar->maximum(), 0) << i;
        EXPECT_EQ(w.rowStatus(i), "Success") << i;
        // During a batch the rows' port boxes are locked; stopping unlocks them again.
        EXPECT_FALSE(w.row(i).portBox->isEnabled());
        const auto downloads = chips.downloads(i);
        // With a 600-second gap after each success, each chip is downloaded exactly once before
        // the wait ends.
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_EQ(downloads[0].outcome, sim::DownloadOutcome::Completed) << downloads[0].detail;
        EXPECT_EQ(downloads[0].imageReceived, 20u * 1024 + 100);
    }
    EXPECT_TRUE(w.messageBoxes.empty());

    w.click(kStartStopButton);
    EXPECT_EQ(w.text(kStartStopButton), "Start Download");
    EXPECT_TRUE(w.enabled(kBrowseButton));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(w.rowStatus(i), "Ready");
        EXPECT_TRUE(w.row(i).portBox->isEnabled());
    }
    w.dialog.show();
    // Closing the dialog writes the counters to the settings file, where the new success count is
    // looked for.
    w.dialog.close();
    EXPECT_NE(dir.readConfig().find("successCount=5"), std::string::npos);
}

TEST(WindowBatch, HundredChipsAtFullSpeedAllEndGreenWithEveryStepShown) {
    WindowProgramDir dir;
    constexpr int kChannels = 100;
    // 8 KiB makes 8 data packets of 1,024 bytes, so each bar's maximum must be 8.
    constexpr std::uint32_t kImageBytes = 8 * 1024;
    const std::string image = dir.writeImage("app.bin", kImageBytes);
    sim::SimOptions options;
    options.programDir = dir.path();
    options.keepData = false;
    sim::ChipSim chips(options);
    for (int i = 0; i < kChannels; ++i) {
        sim::ChipConfig chip;
        chip.usb = sim::UsbIdentity::UartAdapter;
        chips.addChip(chip);
    }
    chips.start();
    dir.writeConfig({{"allowChooseFile", "1"},
                     {"filePath", image},
                     {"batchSize", "100"},
                     {"downloadsGapTimeSecond", "600"},
                     {"timeOutMs", "20000"}});

    QtWindow w;
    w.startDriver();
    w.window.initWindowMode();
    w.dialog.show();
    w.click(kStartStopButton);
    // Up to four minutes for all hundred channels.
    ASSERT_TRUE(test::processEventsUntil([&] { return w.text(kSuccessCountText) == "100"; }, 240'000))
        << "successes: " << w.text(kSuccessCountText).toStdString();

    // The settings give no starting counters, so a total of 100 beside 100 successes means each
    // channel counted once.
    EXPECT_EQ(w.text(kTotalCountText), "100");
    for (int i = 0; i < kChannels; ++i) {
        const RowProgressBar* bar = w.row(i).progressBar;
        EXPECT_EQ(bar->barColor(), kGreen) << i;
        // One step per data packet: none was lost on the way to the row.
        EXPECT_EQ(bar->maximum(), static_cast<int>(kImageBytes / 1024)) << i;
        EXPECT_EQ(bar->value(), bar->maximum()) << i;
        EXPECT_EQ(w.rowStatus(i), "Success") << i;
    }
    w.click(kStartStopButton);
    w.dialog.close();
}

}  // namespace
}  // namespace qv
