// The window's initialisation in its start modes: what it shows, which
// controls it enables, which ports it puts into the rows, and whether the
// batch starts by itself.
#include "qt_window_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

namespace qv {
namespace {

using test::QtWindow;
using test::WindowProgramDir;

// Checks initWindowMode across its start modes: an operator who may choose the image, a fixed
// image from the settings, a fixed image with nothing to use, a missing or unreadable path, and
// out-of-range batch sizes. Every test writes the settings file through the fixture's directory
// before calling initWindowMode. It then reads the window's controls, its rows and the message
// boxes it recorded. The batch-size cases also check that the batch's channel table is exactly as
// long as the row count.
class StartModesTest : public ::testing::Test {
protected:
    // Declared before the window, so the directory is built first and destroyed last.
    WindowProgramDir dir;
    QtWindow w;
};

TEST_F(StartModesTest, OperatorChoosingFilesGetsEnabledControlsRememberedPortsAndNoBatch) {
    const std::string image = dir.writeImage();
    dir.addStandInPort(3);
    dir.addStandInPort(4);
    // Two ports, three rows and a remembered COM4|- list: row 0 takes COM4, the leftover COM3 goes
    // to row 1, and row 2 stays empty.
    dir.writeConfig({{"allowChooseFile", "1"},
                     {"filePath", image},
                     {"batchSize", "3"},
                     {"successCount", "5"},
                     {"totalCount", "9"},
                     {"enableCOM", "COM4|-"}});
    w.window.initWindowMode();

    // The title is the literal joined with the QV_VERSION macro at compile time.
    EXPECT_EQ(w.dialog.windowTitle(), "quorvel_batch_download_tool v" QV_VERSION);
    EXPECT_EQ(w.text(kFileLabel), "File");
    EXPECT_EQ(w.text(kSuccessLabel), "Success Count:");
    EXPECT_EQ(w.text(kTotalLabel), "Total Count:");
    EXPECT_EQ(w.dialog.controlText(kEraseCheckBox), "Erase chip flash (not supported by Q7 series)");
    EXPECT_EQ(w.text(kClearButton), "Clear");
    EXPECT_EQ(w.text(kStartStopButton), "Start Download");
    EXPECT_EQ(w.text(kSuccessCountText), "5");
    EXPECT_EQ(w.text(kTotalCountText), "9");
    EXPECT_EQ(w.text(kCheckSumText).left(2), "0X");
    // The path control is a PathLabel whose path() must equal the configured image.
    EXPECT_EQ(static_cast<PathLabel*>(w.control(kImagePathText))->path().toStdString(), image);

    EXPECT_TRUE(w.enabled(kBrowseButton));
    EXPECT_TRUE(w.enabled(kStartStopButton));
    EXPECT_FALSE(w.enabled(kEraseCheckBox));

    ASSERT_EQ(w.dialog.rowCount(), 3);
    EXPECT_EQ(w.row(0).label->text(), "#1");
    EXPECT_EQ(w.row(2).label->text(), "#3");
    EXPECT_EQ(w.rowPort(0), "COM4");
    EXPECT_EQ(w.rowPort(1), "COM3");
    EXPECT_EQ(w.rowPort(2), "");
    EXPECT_EQ(w.row(0).portBox->count(), 3);  // USB, COM3, COM4
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(w.rowStatus(i), "Ready");
        EXPECT_TRUE(w.row(i).portBox->isEnabled());
    }
    EXPECT_FALSE(w.window.batch.downloading());
    EXPECT_TRUE(w.messageBoxes.empty());
}

TEST_F(StartModesTest, FixedImageDisablesBrowseAndStartAndStartsOnEveryPort) {
    const std::string image = dir.writeImage("fixed.bin");
    dir.addStandInPort(3);
    dir.addStandInPort(4);
    // With files fixed, the image comes from signAppFileName and the batch size of 7 is ignored.
    dir.writeConfig({{"allowChooseFile", "0"}, {"signAppFileName", image}, {"batchSize", "7"}});
    w.window.initWindowMode();

    EXPECT_FALSE(w.enabled(kBrowseButton));
    EXPECT_FALSE(w.enabled(kStartStopButton));
    ASSERT_EQ(w.dialog.rowCount(), 2);  // one row per port, whatever batchSize says
    EXPECT_EQ(w.rowPort(0), "COM3");
    EXPECT_EQ(w.rowPort(1), "COM4");
    // The batch runs: the stand-ins do not open as serial ports, which only
    // their rows show.
    EXPECT_TRUE(w.window.batch.downloading());
    EXPECT_EQ(w.text(kStartStopButton), "Stop Download");
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(w.row(i).portBox->isEnabled());
        EXPECT_EQ(w.rowStatus(i), "Failed: port did not open");
    }
    EXPECT_TRUE(w.messageBoxes.empty());
}

TEST_F(StartModesTest, FixedImageWithoutImageOrPortsShowsWhyAndOpensWithFourRows) {
    dir.writeConfig({{"allowChooseFile", "0"}, {"signAppFileName", ""}});
    w.window.initWindowMode();

    EXPECT_EQ(w.dialog.rowCount(), 4);
    EXPECT_FALSE(w.enabled(kStartStopButton));
    EXPECT_FALSE(w.window.batch.downloading());
    // The same message is recorded twice, exactly.
    EXPECT_EQ(w.messageBoxes, (std::vector<std::string>{"[]File path is empty", "[]File path is empty"}));
}

TEST_F(StartModesTest, ImageThatFailsItsCheckIsLoggedWithoutABoxWhenFilesMayBeChosen) {
    // Points at a file that was never written.
    dir.writeConfig({{"allowChooseFile", "1"}, {"filePath", dir.file("gone.bin")}});
    w.window.initWindowMode();

    EXPECT_TRUE(w.messageBoxes.empty());
    EXPECT_EQ(static_cast<PathLabel*>(w.control(kImagePathText))->path(), "");
    EXPECT_NE(test::readFile(dir.file("log/download.log"))
                  .find("(allow choose file)\t[" + dir.file("gone.bin") + "]File not found1}"),
              std::string::npos);
}

TEST_F(StartModesTest, ASettingTooLongToReadWholeIsShownAndNotUsed) {
    // The 4100 characters of the name alone exceed the 4095-byte limit that the message names.
    const std::string longPath = dir.file(std::string(4100, 'p') + ".bin");
    dir.writeConfig({{"allowChooseFile", "1"}, {"filePath", longPath}, {"batchSize", "2"}});
    w.window.initWindowMode();

    EXPECT_EQ(w.messageBoxes, std::vector<std::string>{"A setting cannot be read; the file keeps its value: the "
                                                       "value of filePath in " +
                                                       dir.iniPath() + " is longer than 4095 bytes"});
    // The overlong path is not taken as the image.
    EXPECT_EQ(static_cast<PathLabel*>(w.control(kImagePathText))->path(), "");
    EXPECT_EQ(w.dialog.rowCount(), 2);  // the other settings still count
}

struct BatchSizeCase {
    const char* batchSize;
    int rows;
};

// Names the case by its batchSize text in gtest output.
void PrintTo(const BatchSizeCase& c, std::ostream* out) { *out << "batchSize " << c.batchSize; }

// Adds a parameter to the fixture, keeping its directory and window.
class BatchSizeTest : public StartModesTest, public ::testing::WithParamInterface<BatchSizeCase> {};

TEST_P(BatchSizeTest, RowCountStaysWithinOneAndAHundred) {
    dir.writeConfig({{"allowChooseFile", "1"}, {"batchSize", GetParam().batchSize}});
    w.window.initWindowMode();
    EXPECT_EQ(w.dialog.rowCount(), GetParam().rows);
    EXPECT_EQ(w.window.batch.channelCount(), GetParam().rows);
    // The last channel exists and one past it throws std::out_of_range, so the channel table has
    // exactly as many entries as there are rows.
    EXPECT_NO_THROW(w.window.batch.channel(GetParam().rows - 1));
    EXPECT_THROW(w.window.batch.channel(GetParam().rows), std::out_of_range);
}

// Zero and negative sizes fall back to four rows; anything above a hundred is held at a hundred.
INSTANTIATE_TEST_SUITE_P(Counts, BatchSizeTest,
                         ::testing::Values(BatchSizeCase{"0", 4}, BatchSizeCase{"-3", 4}, BatchSizeCase{"1", 1},
                                           BatchSizeCase{"100", 100}, BatchSizeCase{"101", 100},
                                           BatchSizeCase{"5000", 100}));

}  // namespace
}  // namespace qv
