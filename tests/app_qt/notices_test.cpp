// What the operator must know although nothing waits for it reaches the
// window, once: a log that cannot be written or stops, settings not saved.
#include "qt_window_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qv {
namespace {

using test::QtWindow;
using test::WindowProgramDir;

class NoticesTest : public ::testing::Test {
protected:
    int boxesWith(const std::string& text) const {
        return static_cast<int>(std::count(w.messageBoxes.begin(), w.messageBoxes.end(), text));
    }

    WindowProgramDir dir;
    QtWindow w;
};

TEST_F(NoticesTest, ALogDirectoryThatCannotBeMadeIsShown) {
    test::writeFile(dir.file("log"), "a file where the directory should be");
    dir.writeConfig({});
    w.window.initWindowMode();
    EXPECT_EQ(w.messageBoxes, std::vector<std::string>{"Warning: the download log cannot be written: cannot open "
                                                       "the download log " +
                                                       dir.file("log/download.log") + ": Not a directory"});
}

TEST_F(NoticesTest, ALogStoppedByAFullDiskIsShownOnce) {
    std::filesystem::create_directory(dir.file("log"));
    std::filesystem::create_symlink("/dev/full", dir.file("log/download.log"));
    dir.writeConfig({});
    w.window.initWindowMode();
    for (int line = 0; line < 3; ++line) {
        w.loop.dispatchDue();
        w.window.logLine("another line");
    }
    w.loop.dispatchDue();
    EXPECT_EQ(w.messageBoxes, std::vector<std::string>{"Warning: the download log " + dir.file("log/download.log") +
                                                       " stopped: No space left on device"});
}

TEST_F(NoticesTest, SettingsNotSavedAtStartAreShownOnce) {
    // An image path that no setting can hold: a line break in its name.
    const std::string image = dir.writeImage("app\n.bin");
    dir.writeConfig({{"allowChooseFile", "1"}});
    w.window.initWindowMode();
    w.window.onImageChosen(image);
    ASSERT_TRUE(w.messageBoxes.empty());

    const std::string notice = "Warning: the settings were not saved: the value of filePath holds a line break";
    w.click(kStartStopButton);  // no port chosen: the batch does not start
    w.click(kStartStopButton);
    EXPECT_EQ(boxesWith(notice), 1);
    EXPECT_EQ(w.messageBoxes.size(), 3u);  // the notice, and why each Start failed
    // What could be saved was saved all the same.
    EXPECT_NE(dir.readConfig().find("enableCOM=-|-|-|-\n"), std::string::npos) << dir.readConfig();
}

}  // namespace
}  // namespace qv
