// What the window keeps in its settings file across a restart: every row's
// port choice at 100 rows, the counters, and, for a value it could not read,
// what the file holds.
#include "qt_window_support.h"

#include "platform/ini_profile.h"

#include <gtest/gtest.h>

#include <memory>

namespace qv {
namespace {

using test::QtWindow;
using test::WindowProgramDir;

TEST(SettingsRestart, HundredRowsPortChoicesAndTheCountersSurviveARestart) {
    WindowProgramDir dir;
    const std::string image = dir.writeImage();
    for (int n = 3; n < 103; ++n) dir.addStandInPort(n);
    dir.writeConfig({{"allowChooseFile", "1"},
                     {"filePath", image},
                     {"batchSize", "100"},
                     {"successCount", "7"},
                     {"totalCount", "9"}});

    std::vector<std::string> chosen;
    {
        QtWindow w;
        w.window.initWindowMode();
        ASSERT_EQ(w.dialog.rowCount(), 100);
        // The operator turns the order round and leaves one row empty.
        for (int row = 0; row < 100; ++row) {
            if (row == 50) {
                w.window.onPortDropDown(row);
                chosen.push_back("-");
                continue;
            }
            w.choosePort(row, 100 - row);
            chosen.push_back(w.rowPort(row).toStdString());
        }
        w.dialog.show();
        w.dialog.close();
        EXPECT_TRUE(w.messageBoxes.empty()) << w.messageBoxes.front();
    }
    std::string enableCom;
    for (const std::string& piece : chosen) enableCom += (enableCom.empty() ? "" : "|") + piece;
    ASSERT_GT(enableCom.size(), 259u);
    EXPECT_EQ(getProfileString("MainConfig Setting", "enableCOM", "", dir.iniPath()), enableCom);

    QtWindow again;
    again.window.initWindowMode();
    EXPECT_TRUE(again.messageBoxes.empty());
    EXPECT_EQ(again.text(kSuccessCountText), "7");
    EXPECT_EQ(again.text(kTotalCountText), "9");
    for (int row = 0; row < 100; ++row) {
        if (row == 50) continue;  // the one port left over goes to the empty row
        EXPECT_EQ(again.rowPort(row).toStdString(), chosen[static_cast<std::size_t>(row)]) << row;
    }
}

// A value too long to be read: the window starts, says so, and closing it
// writes nothing over what the file holds.
class UnreadKeyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnreadKeyTest, ClosingKeepsEveryValueOfTheFile) {
    WindowProgramDir dir;
    const std::string image = dir.writeImage();
    dir.addStandInPort(3);
    dir.addStandInPort(4);
    std::map<std::string, std::string> keys = {{"allowChooseFile", "1"}, {"filePath", image},
                                               {"batchSize", "3"},       {"successCount", "7"},
                                               {"totalCount", "9"},      {"enableCOM", "COM4|COM3|-"}};
    keys[GetParam()] = std::string(kProfileValueMax + 1, '7');
    dir.writeConfig(keys);
    const std::string before = dir.readConfig();

    QtWindow w;
    w.window.initWindowMode();
    ASSERT_EQ(w.messageBoxes.size(), 1u);
    EXPECT_NE(w.messageBoxes[0].find(GetParam()), std::string::npos) << w.messageBoxes[0];
    w.dialog.show();
    w.dialog.close();
    EXPECT_EQ(dir.readConfig(), before);
}

INSTANTIATE_TEST_SUITE_P(Keys, UnreadKeyTest, ::testing::Values("filePath", "successCount", "totalCount", "enableCOM"));

}  // namespace
}  // namespace qv
