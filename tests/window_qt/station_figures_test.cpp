// The station's figures in the window, against simulated chips in real time:
// the line under the rows, a row's last chip in its tooltip, and the mark of
// a row that fails three chips in a row, gone with its next success.
#include "qt_window_support.h"
#include "sim/chip_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    dir.writeConfig({{"allowChooseFile", "1"}, {"filePath", image}, {"batchSize", "2"},
                     {"downloadsGapTimeSecond", "600"}});

    QtWindow w;
    w.startDriver();
    w.window.initWindowMode();
    w.dialog.show();
    const QLabel* label = w.row(1).label;
    const QColor normal = label->palette().color(QPalette::WindowText);
    ASSERT_NE(normal, kRed);
    w.click(kStartStopButton);

    ASSERT_TRUE(test::processEventsUntil(
        [&] { return label->palette().color(QPalette::WindowText) == kRed; }, 60'000))
        << w.dialog.stationStatus()->text().toStdString();
    EXPECT_EQ(chips.downloads(1).size(), 3u);
    EXPECT_NE(w.row(0).label->palette().color(QPalette::WindowText), kRed);
    const std::string failingCsn = chips.downloads(1)[0].csn;
    EXPECT_EQ(label->toolTip().toStdString().find("Last chip: " + failingCsn + ", Failed, "), 0u)
        << label->toolTip().toStdString();

    ASSERT_TRUE(test::processEventsUntil([&] { return w.rowStatus(1) == "Success"; }, 60'000));
    EXPECT_EQ(label->palette().color(QPalette::WindowText), normal);
    EXPECT_EQ(label->toolTip().toStdString().find("Last chip: " + failingCsn + ", Success, "), 0u)
        << label->toolTip().toStdString();
    const std::string line = w.dialog.stationStatus()->text().toStdString();
    EXPECT_EQ(line.find("Chips 5 · Yield 40.0% · "), 0u) << line;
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
