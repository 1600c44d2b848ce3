// The station's figures in the window, against simulated chips in real time:
// the line under the rows, a row's last results in its tooltip, the failure
// kept in sight beside the next attempt, and the mark of a row that fails
// three chips in a row, gone with its next success.
#include "qt_window_support.h"
#include "sim/chip_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace qv {
namespace {

using test::QtWindow;
using test::WindowProgramDir;

constexpr QColor kRed(255, 0, 0);

TEST(WindowStation, AThirdFailureInARowMarksTheRowUntilItsNextSuccessAndTheLineCountsIt) {
    WindowProgramDir dir;
    // Four packets; at 19,200 baud a download takes about two seconds, time
    // enough to see the mark before the success that lifts it.
    const std::string image = dir.writeImage("app.bin", 3 * 1024 + 500);
    sim::SimOptions options;
    options.programDir = dir.path();
    options.firstCom = 3;
    sim::ChipSim chips(options);
    sim::ChipConfig good;
    good.usb = sim::UsbIdentity::UartAdapter;
    good.afterDownload = sim::AfterDownload::AwaitSync;
    chips.addChip(good);
    // A worn socket: three downloads fail, each further into the image; the
    // fourth goes through.
    sim::ChipConfig worn = good;
    worn.baud = 19'200;
    for (const char* fault : {"at=step4#1,status=1", "at=step4#2,status=1", "at=step4#3,status=1"}) {
        worn.faults.push_back(sim::parseFault(fault));
    }
    chips.addChip(worn);
    chips.start();
    dir.writeConfig(
        {{"allowChooseFile", "1"}, {"filePath", image}, {"batchSize", "2"}, {"downloadsGapTimeSecond", "600"}});

    QtWindow w;
    w.startDriver();
    w.window.initWindowMode();
    w.dialog.show();
    const QLabel* label = w.row(1).label;
    const QColor normal = label->palette().color(QPalette::WindowText);
    ASSERT_NE(normal, kRed);
    w.click(kStartStopButton);

    ASSERT_TRUE(test::processEventsUntil([&] { return label->palette().color(QPalette::WindowText) == kRed; }, 60'000))
        << w.dialog.stationStatus()->text().toStdString();
    EXPECT_EQ(chips.downloads(1).size(), 3u);
    EXPECT_NE(w.row(0).label->palette().color(QPalette::WindowText), kRed);
    const std::string failingCsn = chips.downloads(1)[0].csn;
    const std::string failure = "Failed at data: wrong check value";
    const std::string tip = label->toolTip().toStdString();
    EXPECT_EQ(tip.find("Recent results:\n"), 0u) << tip;
    EXPECT_NE(tip.find("  " + failingCsn + "  " + failure + "\n"), std::string::npos) << tip;

    // The next attempt runs with the failure in sight beside it, in red.
    const QLabel* last = w.row(1).lastResult;
    ASSERT_TRUE(test::processEventsUntil([&] { return w.rowStatus(1) == "Downloading"; }, 60'000));
    EXPECT_TRUE(last->isVisible());
    EXPECT_EQ(last->toolTip().toStdString(), "Last: " + failure);
    EXPECT_EQ(last->palette().color(QPalette::WindowText), kRed);
    EXPECT_EQ(w.row(1).progressBar->barColor(), QColor(0, 120, 215));

    // Until that attempt ends.
    ASSERT_TRUE(test::processEventsUntil([&] { return w.rowStatus(1) == "Success"; }, 60'000));
    EXPECT_FALSE(last->isVisible());
    EXPECT_EQ(label->palette().color(QPalette::WindowText), normal);
    const std::string tipAfter = label->toolTip().toStdString();
    EXPECT_EQ(tipAfter.find("  " + failingCsn + "  Success\n"), tipAfter.find('\n') + 9) << tipAfter;
    EXPECT_EQ(std::count(tipAfter.begin(), tipAfter.end(), '\n'), 4) << tipAfter;  // newest first, four results
    // Yield per chip: the worn chip counts once, as a success in the end,
    // and not in the first-pass yield.
    const std::string line = w.dialog.stationStatus()->text().toStdString();
    EXPECT_EQ(line.find("Chips 2 · Yield 100.0% · First pass 50.0% · "), 0u) << line;
    EXPECT_NE(line.find(" · Most failures: row 2, COM4 (3)"), std::string::npos) << line;
    EXPECT_TRUE(w.dialog.stationStatus()->isVisible());

    // The window keeps the records too.
    std::istringstream records(test::readFile(dir.file("log/records.jsonl")));
    int lines = 0;
    for (std::string record; std::getline(records, record); ++lines) {
        EXPECT_TRUE(nlohmann::json::accept(record)) << record;
    }
    EXPECT_EQ(lines, 5);
    w.click(kStartStopButton);
    w.dialog.close();
}

}  // namespace
}  // namespace qv
