// The window in each state an operator meets, in both languages, against
// simulated chips in real time, rendered offscreen to PNG files (in
// $QV_SCREENSHOT_DIR, else build-check/screenshots/) for a person to look
// at. Each picture is checked for what must be in it: the rows' texts in
// the window's language and the colours of their bars.
#include "qt_window_support.h"
#include "sim/chip_sim.h"
#include "text/window_text.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdlib>
#include <filesystem>
#include <ostream>

namespace qv {
namespace {

using test::QtWindow;
using test::WindowProgramDir;

// Renders the window in four situations (a running batch, a retried failure, a stopped batch and a
// hundred scrolling rows), each in English and in Chinese, against simulated chips on the real
// clock. Each case sets the global useChinese, builds the simulator and the settings file, clicks
// Start, and pumps the event loop until its situation is reached. It then grabs the dialog into a
// PNG and checks the texts, plus the bar colours sampled from that same picture. TearDown clears
// useChinese so the language never carries into the next case.
enum class State { Running, FailedWithReason, Stopped, HundredRows };

// One parameter: the situation, the language, and a name that becomes both the PNG file name and
// the gtest case name.
struct ScreenshotCase {
    State state;
    bool chinese;
    const char* name;
};

// Lets gtest print a parameter as its name instead of its raw bytes.
void PrintTo(const ScreenshotCase& c, std::ostream* out) { *out << c.name; }

// A set, non-empty QV_SCREENSHOT_DIR wins, else the directory next to the binaries;
// create_directories makes it if needed and throws if it cannot.
std::string screenshotDir() {
    const char* chosen = std::getenv("QV_SCREENSHOT_DIR");
    const std::string dir = chosen != nullptr && *chosen != '\0' ? chosen : QV_BIN_DIR "/../screenshots";
    std::filesystem::create_directories(dir);
    // The trailing slash lets callers append a file name directly.
    return dir + "/";
}

bool hasChineseCharacter(const QString& text) {
    for (const QChar c : text) {
        // Only the CJK Unified Ideographs block, 0x4E00 to 0x9FFF, counts; Chinese punctuation and
        // characters outside that block do not.
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    }
    return false;
}

// The colour in the middle of the filled part of a row's bar, as drawn.
QColor drawnBarColor(const QImage& picture, const QtWindow& w, int row) {
    const RowProgressBar* bar = w.row(row).progressBar;
    // Half the filled width plus 2 pixels, at mid height, mapped from bar to dialog coordinates;
    // with nothing filled the sample lands 2 pixels in from the bar's left edge.
    const QPoint at = bar->mapTo(&w.dialog, QPoint(bar->filledWidth() / 2 + 2, bar->height() / 2));
    // The grabbed image may hold more pixels than the widget's logical size, so the point is
    // scaled by its device pixel ratio.
    return picture.pixelColor(at * picture.devicePixelRatio());
}

class ScreenshotTest : public ::testing::TestWithParam<ScreenshotCase> {
protected:
    void TearDown() override { useChinese = false; }
};

TEST_P(ScreenshotTest, ShowsTheStateInTheWindowsLanguage) {
    const ScreenshotCase c = GetParam();
    WindowProgramDir dir;
    useChinese = c.chinese;
    const int channels = c.state == State::HundredRows ? 100 : 6;
    // The hundred-row case uses an 8 KiB image and keeps the simulator's default baud; the six-row
    // cases use 96 KiB at 921,600 baud.
    const std::string image = dir.writeImage("app.bin", c.state == State::HundredRows ? 8 * 1024 : 96 * 1024);
    sim::SimOptions options;
    options.programDir = dir.path();
    options.keepData = false;
    sim::ChipSim chips(options);
    for (int i = 0; i < channels; ++i) {
        sim::ChipConfig chip;
        chip.usb = sim::UsbIdentity::UartAdapter;
        chip.afterDownload = sim::AfterDownload::AwaitSync;
        if (c.state != State::HundredRows) chip.baud = 921'600;
        // Only the third row, shown as #3, carries the fault.
        if (c.state == State::FailedWithReason && i == 2) {
            chip.faults.push_back(sim::parseFault("at=step4#30,status=3,always"));
        }
        chips.addChip(chip);
    }
    chips.start();
    // The counters start at 1234 of 1250, the base the hundred-row wait below counts from.
    dir.writeConfig({{"allowChooseFile", "1"},
                     {"filePath", image},
                     {"batchSize", std::to_string(channels)},
                     {"downloadsGapTimeSecond", "600"},
                     {"timeOutMs", "20000"},
                     {"successCount", "1234"},
                     {"totalCount", "1250"}});

    QtWindow w;
    w.startDriver();
    w.window.initWindowMode();
    w.dialog.show();
    w.click(kStartStopButton);
    // Rows whose bar has passed `part` of its length, still downloading.
    const auto rowsPast = [&](double part) {
        // Sums one bool per row: a bar counts if it is past the share and still in the downloading
        // blue. With a maximum of 96, part 0.3 needs a value of 29 or more.
        int n = 0;
        for (int i = 0; i < channels; ++i) {
            const RowProgressBar* bar = w.row(i).progressBar;
            n += bar->value() > part * bar->maximum() && bar->barColor() == QColor(0, 120, 215);
        }
        return n;
    };
    switch (c.state) {
        case State::Running:
            ASSERT_TRUE(test::processEventsUntil([&] { return rowsPast(0.3) == channels; }, 60'000));
            break;
        case State::FailedWithReason:
            ASSERT_TRUE(test::processEventsUntil(
                [&] { return w.row(2).lastResult->isVisible() && w.row(2).progressBar->value() > 10; }, 60'000));
            break;
        case State::Stopped:
            ASSERT_TRUE(test::processEventsUntil([&] { return rowsPast(0.1) == channels; }, 60'000));
            w.click(kStartStopButton);
            break;
        case State::HundredRows:
            // Waits up to two minutes for sixty successes above the starting count of 1234.
            ASSERT_TRUE(test::processEventsUntil([&] { return w.window.batch.successCount() >= 1234 + 60; }, 120'000));
            break;
    }
    // Lets pending updates and paints run before the dialog is grabbed.
    QApplication::processEvents();
    const QImage picture = w.dialog.grab().toImage();
    const std::string file = screenshotDir() + c.name + ".png";
    ASSERT_TRUE(picture.save(QString::fromStdString(file), "PNG")) << file;

    // Texts in the window's language only (port names and numbers aside).
    EXPECT_EQ(hasChineseCharacter(w.text(kStartStopButton)), c.chinese);
    for (int i = 0; i < channels; ++i) {
        EXPECT_EQ(w.row(i).label->text().toStdString(), "#" + std::to_string(i + 1));
        // Absence is checked only in English; in Chinese the per-row texts are not required to
        // hold Chinese characters.
        if (!c.chinese) {
            EXPECT_FALSE(hasChineseCharacter(w.rowStatus(i))) << w.rowStatus(i).toStdString();
            EXPECT_FALSE(hasChineseCharacter(w.row(i).lastResult->text())) << i;
            EXPECT_FALSE(hasChineseCharacter(w.row(i).label->toolTip())) << i;
        }
    }
    EXPECT_EQ(hasChineseCharacter(w.dialog.stationStatus()->text()), c.chinese);

    switch (c.state) {
        case State::Running: EXPECT_EQ(drawnBarColor(picture, w, 0), QColor(0, 120, 215)); break;
        case State::FailedWithReason: {
            const std::string last = w.row(2).lastResult->toolTip().toStdString();  // whole, where the row may cut it
            if (c.chinese) {
                // The design's own words for the failure, step and reply status.
                EXPECT_EQ(last.rfind("上次: 失败: ", 0), 0u) << last;
                EXPECT_NE(last.find("step4:校验错误"), std::string::npos) << last;
            } else {
                EXPECT_EQ(last, "Last: Failed at data: verification failed");
            }
            // The chip is tried again: its reason stays beside the progress.
            EXPECT_EQ(drawnBarColor(picture, w, 2), QColor(0, 120, 215));
            break;
        }
        case State::Stopped:
            for (int i = 0; i < channels; ++i) {
                // Every row shows the stopped text from the window's text table in the current
                // language, and a grey bar.
                EXPECT_EQ(w.rowStatus(i).toStdString(), windowText(WindowText::Stopped)) << i;
                EXPECT_EQ(drawnBarColor(picture, w, i), QColor(128, 128, 128)) << i;
            }
            break;
        case State::HundredRows: {
            EXPECT_EQ(w.dialog.rowCount(), 100);
            // The rows scroll: the last ones, in a picture of their own.
            auto* rows = w.dialog.findChild<QScrollArea*>(QStringLiteral("channelRows"));
            ASSERT_NE(rows, nullptr);
            // Scrolling to the maximum brings the last rows into view; processEvents lets layout
            // and paint follow before the second grab.
            rows->verticalScrollBar()->setValue(rows->verticalScrollBar()->maximum());
            QApplication::processEvents();
            const QImage end = w.dialog.grab().toImage();
            EXPECT_TRUE(end.save(QString::fromStdString(screenshotDir() + c.name + "_end.png"), "PNG"));
            EXPECT_TRUE(w.row(99).label->visibleRegion().boundingRect().height() > 0);
            break;
        }
    }
    // Stops a batch still running so the dialog is not closed mid-download.
    if (w.window.batch.downloading()) w.click(kStartStopButton);
    w.dialog.close();
}

// The name generator reuses each case's name, which holds only letters and underscores, as gtest
// case names require.
INSTANTIATE_TEST_SUITE_P(States, ScreenshotTest,
                         ::testing::Values(ScreenshotCase{State::Running, false, "running_en"},
                                           ScreenshotCase{State::Running, true, "running_zh"},
                                           ScreenshotCase{State::FailedWithReason, false, "failed_en"},
                                           ScreenshotCase{State::FailedWithReason, true, "failed_zh"},
                                           ScreenshotCase{State::Stopped, false, "stopped_en"},
                                           ScreenshotCase{State::Stopped, true, "stopped_zh"},
                                           ScreenshotCase{State::HundredRows, false, "hundred_rows_en"},
                                           ScreenshotCase{State::HundredRows, true, "hundred_rows_zh"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
