// Closing the window while chips are being downloaded, against simulated
// chips in real time: the batch ends before the settings are saved and before
// any notice waits for the operator, so every record tells what the chips
// themselves saw and the counters saved are the window's.
#include "qt_window_support.h"
#include "sim/chip_sim.h"

#include <gtest/gtest.h>

#include <map>

namespace qv {
namespace {

using test::QtWindow;
using test::WindowProgramDir;

constexpr int kChips = 12;

// Completed downloads per chip, as the chips counted them.
std::vector<int> completedPerChip(const sim::ChipSim& chips) {
    std::vector<int> counts;
    for (int i = 0; i < kChips; ++i) {
        int n = 0;
        for (const sim::DownloadRecord& d : chips.downloads(i)) n += d.outcome == sim::DownloadOutcome::Completed;
        counts.push_back(n);
    }
    return counts;
}

TEST(WindowClosing, MidBatchWithASaveThatFailsEndsTheBatchFirstAndKeepsEveryRecordTrue) {
    WindowProgramDir dir;
    // A line break in the image's name: the path cannot be saved, so closing
    // shows a notice, and the operator takes his time to answer it.
    const std::string image = dir.writeImage("app\n.bin", 48 * 1024);
    sim::SimOptions options;
    options.programDir = dir.path();
    options.keepData = false;
    sim::ChipSim chips(options);
    for (int i = 0; i < kChips; ++i) {
        sim::ChipConfig chip;
        chip.usb = sim::UsbIdentity::UartAdapter;
        chip.baud = 921'600;  // about half a second a chip
        chips.addChip(chip);
    }
    chips.start();
    dir.writeConfig({{"allowChooseFile", "1"},
                     {"batchSize", std::to_string(kChips)},
                     {"downloadsGapTimeSecond", "0"},
                     {"successCount", "40"},
                     {"totalCount", "50"}});

    QtWindow w;
    std::vector<DownloadRecord> records;
    w.window.setRecordListener([&](const DownloadRecord& r, const std::string&) { records.push_back(r); });
    w.startDriver();
    w.window.initWindowMode();
    w.window.onImageChosen(image);
    ASSERT_TRUE(w.messageBoxes.empty());
    w.dialog.show();
    w.click(kStartStopButton);
    ASSERT_TRUE(w.window.batch.downloading());
    w.messageBoxes.clear();  // Start's own save has told of the path already

    // Some chips done, and the close comes while others are mid-data.
    const auto midData = [&] {
        int rows = 0;
        for (int i = 0; i < kChips; ++i) {
            const RowProgressBar* bar = w.row(i).progressBar;
            rows += bar->value() > 0 && bar->value() < bar->maximum() && bar->barColor() == QColor(0, 120, 215);
        }
        return rows >= kChips / 2 && w.window.batch.successCount() >= 40 + kChips;
    };
    ASSERT_TRUE(test::processEventsUntil(midData, 60'000));

    std::vector<int> completedAtNotice;
    bool portsOpenAtNotice = false;
    setMessageBoxFunction([&](QWidget*, const std::string& text) {
        w.messageBoxes.push_back(text);
        completedAtNotice = completedPerChip(chips);
        for (int row = 0; row < w.window.batch.channelCount(); ++row)
            portsOpenAtNotice |= w.window.batch.channel(row).port.isOpen;
        // The operator reads the notice for a while; the window's loop runs.
        QElapsedTimer reading;
        reading.start();
        while (reading.elapsed() < 1500) QApplication::processEvents(QEventLoop::AllEvents, 10);
    });
    w.dialog.close();
    ASSERT_TRUE(w.dialog.windowClosed());
    ASSERT_EQ(w.messageBoxes.size(), 1u);
    EXPECT_NE(w.messageBoxes[0].find("line break"), std::string::npos) << w.messageBoxes[0];
    EXPECT_FALSE(portsOpenAtNotice);
    test::processEventsUntil([] { return false; }, 300);

    // No chip completed once the window had closed.
    EXPECT_EQ(completedPerChip(chips), completedAtNotice);

    // Every record is what its chip saw: a success completed, a stopped or
    // failed attempt did not; and every chip that got data has its record.
    std::map<std::pair<std::string, std::string>, const DownloadRecord*> byChip;
    int successes = 0;
    int stopped = 0;
    int identified = 0;
    for (const DownloadRecord& r : records) {
        successes += r.result == DownloadResult::Success;
        stopped += r.result == DownloadResult::Stopped;
        if (r.csn) {
            ++identified;
            byChip[{r.port.value_or(""), *r.csn}] = &r;
        }
    }
    EXPECT_GE(stopped, kChips / 2);
    for (int i = 0; i < kChips; ++i) {
        for (const sim::DownloadRecord& d : chips.downloads(i)) {
            const auto found = byChip.find({d.port, d.csn});
            if (found == byChip.end()) {
                EXPECT_EQ(d.imageReceived, 0u) << d.port << " " << d.csn << " sent data but has no record";
                continue;
            }
            const bool completed = d.outcome == sim::DownloadOutcome::Completed;
            EXPECT_EQ(found->second->result == DownloadResult::Success, completed)
                << d.port << " " << d.csn << ": recorded " << resultWord(found->second->result) << ", chip says "
                << sim::outcomeName(d.outcome);
        }
    }

    // The counters saved are the window's, and agree with the records.
    EXPECT_EQ(w.window.batch.successCount(), 40 + successes);
    EXPECT_EQ(w.window.batch.totalCount(), 50 + identified);
    const std::string saved = dir.readConfig();
    EXPECT_NE(saved.find("successCount=" + std::to_string(w.window.batch.successCount()) + "\n"), std::string::npos)
        << saved;
    EXPECT_NE(saved.find("totalCount=" + std::to_string(w.window.batch.totalCount()) + "\n"), std::string::npos)
        << saved;
}

}  // namespace
}  // namespace qv
