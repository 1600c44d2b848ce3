// A hundred channels stepping their bars at full speed: every step is
// handled, and painting is left to Qt's coalescing.
#include "platform/window_messages.h"
#include "qt_window_support.h"

#include <QEvent>

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::QtWindow;
using test::WindowProgramDir;

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
};

TEST(WindowResponsiveness, HundredChannelsAtFullSpeedHandleEveryStepAndPaintOnlyAsOftenAsTheScreenShows) {
    WindowProgramDir dir;
    dir.writeConfig({{"allowChooseFile", "1"}, {"batchSize", "100"}});
    QtWindow w;
    w.startDriver();
    w.window.initWindowMode();
    ASSERT_EQ(w.dialog.rowCount(), 100);
    w.dialog.show();
    constexpr int kSteps = 400;
    for (int i = 0; i < 100; ++i) {
        w.window.rows.resetRowProgress(i, kSteps);
    }
    PaintCounter counter;
    w.row(0).progressBar->installEventFilter(&counter);
    QApplication::processEvents();
    counter.paints = 0;

    // Every step of every channel posted, none counted into another.
    for (int step = 0; step < kSteps; ++step) {
        for (int i = 0; i < 100; ++i) {
            w.loop.post(WM_PROGRESS_STEP, static_cast<WParam>(i));
        }
    }
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            for (int i = 0; i < 100; ++i) {
                if (w.row(i).progressBar->value() != kSteps) return false;
            }
            return true;
        },
        30'000));
    QApplication::processEvents();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(w.window.rows.row(i).progressPosition, kSteps);
        EXPECT_EQ(w.rowStatus(i), "Downloading");
    }
    // Steps handled in one go are painted once, not once each.
    EXPECT_GE(counter.paints, 1);
    EXPECT_LT(counter.paints, kSteps / 4);
    w.dialog.close();
}

}  // namespace
}  // namespace qv
