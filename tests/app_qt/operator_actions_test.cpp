// What the operator does in the window and what it answers: the checks made
// before a batch starts, Clear and closing, browsing for an image, the port
// box drop-down and the About box.
#include "app/qt/about_dialog.h"
#include "qt_window_support.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include <ostream>

namespace qv {
namespace {

using test::QtWindow;
using test::WindowProgramDir;

class OperatorActionsTest : public ::testing::Test {
protected:
    void open(std::map<std::string, std::string> keys = {}) {
        image = dir.writeImage();
        dir.addStandInPort(3);
        dir.addStandInPort(4);
        // emplace leaves any key the test passed untouched, so tests can override these three and
        // take them as defaults otherwise.
        keys.emplace("allowChooseFile", "1");
        keys.emplace("filePath", image);
        keys.emplace("batchSize", "3");
        dir.writeConfig(keys);
        w.window.initWindowMode();
    }
    // static_cast does no check; this relies on the control under kImagePathText being a
    // PathLabel.
    PathLabel* pathLabel() const { return static_cast<PathLabel*>(w.control(kImagePathText)); }

    WindowProgramDir dir;
    QtWindow w;
    std::string image;
};

// One refused Start: the items chosen on the three rows and the one message the box must show.
struct StartCheckCase {
    const char* name;
    std::vector<int> items;  // item chosen per row (0 USB, 1 COM3, 2 COM4), -1 none
    const char* message;
};

// Lets gtest print a case by its name in failure output instead of its bytes.
void PrintTo(const StartCheckCase& c, std::ostream* out) { *out << c.name; }

class StartChecksTest : public OperatorActionsTest, public ::testing::WithParamInterface<StartCheckCase> {};

TEST_P(StartChecksTest, RefusedStartShowsWhyAndOpensNothing) {
    open();
    // Restoring gave the rows ports; the operator's choice replaces them.
    for (int row = 0; row < 3; ++row) {
        const int item = GetParam().items[static_cast<std::size_t>(row)];
        if (item >= 0) {
            w.choosePort(row, item);
        } else {
            // Opening the drop-down without picking leaves the row with no choice, dropping what
            // restoring gave it.
            w.window.onPortDropDown(row);
        }
    }
    w.click(kStartStopButton);

    // The box shows the message; the log keeps its prefix.
    EXPECT_EQ(w.messageBoxes, std::vector<std::string>{GetParam().message});
    // The log writes the same message after a fixed prefix and a tab.
    EXPECT_NE(test::readFile(dir.file("log/download.log"))
                  .find(std::string("(on download,not command type)\t") + GetParam().message),
              std::string::npos);
    EXPECT_FALSE(w.window.batch.downloading());
    EXPECT_EQ(w.text(kStartStopButton), "Start Download");
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(w.rowStatus(row), "Ready");
        EXPECT_TRUE(w.row(row).portBox->isEnabled());
        EXPECT_FALSE(w.window.batch.channel(row).port.isOpen);
    }
}

// The last argument names each instance after its case, so a failure reads as, for example,
// Cases/StartChecksTest.RefusedStartShowsWhyAndOpensNothing/SamePortTwice.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartChecksTest,
    ::testing::Values(
        StartCheckCase{"NoPortChosen", {-1, -1, -1}, "Please select at least one device before proceeding"},
        StartCheckCase{"SamePortTwice", {1, -1, 1}, "Please ensure there are no conflicts in selected COM ports"},
        StartCheckCase{"UsbThenCom", {0, 2, -1}, "Please ensure all selected devices are USB type"},
        StartCheckCase{"ComThenUsb", {-1, 1, 0}, "Please ensure all selected devices are USB type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OperatorActionsTest, StartWithTheImageGoneNamesIt) {
    open();
    // The image existed when the window restored it; only Start finds it gone.
    std::filesystem::remove(image);
    w.click(kStartStopButton);
    EXPECT_EQ(w.messageBoxes, std::vector<std::string>{"[" + image + "]File not found1"});
    EXPECT_FALSE(w.window.batch.downloading());
}

TEST_F(OperatorActionsTest, AnExtraFileFailureIsShownInTheWindowsLanguageAndLoggedAsGiven) {
    const std::string gone = dir.file("gone.bin");
    // Only the entry's path matters here, a file that is never written.
    open({{"ExtraDownloadFile1Info", gone + "|0|0|1000000|10"}});
    w.choosePort(0, 1);
    w.click(kStartStopButton);
    EXPECT_EQ(w.messageBoxes, std::vector<std::string>{"[" + gone + "] does not exist!"});
    // The box follows the window's language, English since useChinese is false, while the log
    // keeps the Chinese text.
    EXPECT_NE(test::readFile(dir.file("log/download.log")).find("[" + gone + "]文件不存在!"), std::string::npos);
    EXPECT_FALSE(w.window.batch.downloading());
}

TEST_F(OperatorActionsTest, TwoRowsOnUsbPassTheChecks) {
    open();
    // Item 0 is USB on both rows; row 2 is emptied so only two rows take part.
    w.choosePort(0, 0);
    w.choosePort(1, 0);
    w.window.onPortDropDown(2);
    w.click(kStartStopButton);
    // No chip port is present, so the rows say so; the batch itself runs.
    EXPECT_TRUE(w.messageBoxes.empty());
    EXPECT_TRUE(w.window.batch.downloading());
    EXPECT_EQ(w.rowStatus(0), "COM port not found");
    // Browse stays disabled while the batch runs and comes back after Stop.
    EXPECT_FALSE(w.enabled(kBrowseButton));
    w.click(kStartStopButton);
    EXPECT_FALSE(w.window.batch.downloading());
    EXPECT_TRUE(w.enabled(kBrowseButton));
    EXPECT_EQ(w.rowStatus(0), "Ready");
}

TEST_F(OperatorActionsTest, ClearZeroesTheCountersAndClosingSavesWhatTheWindowShows) {
    open({{"successCount", "5"}, {"totalCount", "9"}});
    w.choosePort(2, 1);  // COM3 on row 2 as well: saved as chosen
    w.click(kClearButton);
    EXPECT_EQ(w.text(kSuccessCountText), "0");
    EXPECT_EQ(w.text(kTotalCountText), "0");
    // Clear alone writes nothing.
    EXPECT_NE(dir.readConfig().find("successCount=5"), std::string::npos);

    w.dialog.show();
    // Closing is what saves: the counters as Clear left them, and enableCOM lists each row's port
    // in row order, a repeated port included.
    w.dialog.close();
    EXPECT_TRUE(w.dialog.windowClosed());
    EXPECT_FALSE(w.dialog.isVisible());
    const std::string saved = dir.readConfig();
    EXPECT_NE(saved.find("successCount=0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("totalCount=0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("enableCOM=COM3|COM4|COM3"), std::string::npos) << saved;
    EXPECT_NE(saved.find("filePath=" + image), std::string::npos) << saved;
}

TEST_F(OperatorActionsTest, EscapeDoesNotCloseTheWindow) {
    open();
    w.dialog.show();
    // Sent straight to the dialog; the window must stay open and not report itself closed.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&w.dialog, &escape);
    EXPECT_TRUE(w.dialog.isVisible());
    EXPECT_FALSE(w.dialog.windowClosed());
    w.dialog.close();
}

TEST_F(OperatorActionsTest, BrowseTakesAChosenImageAndNamesOneThatFails) {
    open();
    const QString checkSumBefore = w.text(kCheckSumText);
    std::optional<std::string> chosen;
    // The chooser hands back whatever chosen holds at the click; an empty optional stands for
    // Cancel.
    setImageFileChooser([&](QWidget*) { return chosen; });

    // Cancelled: nothing changes.
    w.click(kBrowseButton);
    EXPECT_EQ(pathLabel()->path().toStdString(), image);

    // Missing: the box names the file, the image stays.
    chosen = dir.file("missing.hex");
    w.click(kBrowseButton);
    EXPECT_EQ(w.messageBoxes, std::vector<std::string>{"The chosen file " + *chosen + " cannot be used"});
    EXPECT_EQ(pathLabel()->path().toStdString(), image);
    EXPECT_EQ(w.text(kCheckSumText), checkSumBefore);

    // A directory passes the path check but has no checksum: shown and kept,
    // with the old checksum and the same box.
    chosen = dir.file("ports");
    w.click(kBrowseButton);
    // Two boxes: one for the missing file and one for the directory, with the same wording.
    EXPECT_EQ(w.messageBoxes.size(), 2u);
    EXPECT_EQ(w.messageBoxes.back(), "The chosen file " + *chosen + " cannot be used");
    EXPECT_EQ(pathLabel()->path().toStdString(), *chosen);
    EXPECT_EQ(w.text(kCheckSumText), checkSumBefore);

    // A 10-byte image of the same pattern gives a checksum other than the 4096-byte one.
    chosen = dir.writeImage("other.bin", 10);
    w.click(kBrowseButton);
    EXPECT_EQ(pathLabel()->path().toStdString(), *chosen);
    EXPECT_EQ(w.window.imagePathText(), *chosen);
    EXPECT_NE(w.text(kCheckSumText), checkSumBefore);
}

TEST_F(OperatorActionsTest, DropDownRefillsTheListAndEmptiesTheChoice) {
    open();
    ASSERT_EQ(w.rowPort(0), "COM3");
    // COM9 goes into the list behind the box; showPopup refills from it, so three items become
    // four.
    w.window.ports.portList.insert("COM9");
    PortComboBox* box = w.row(0).portBox;
    box->showPopup();
    EXPECT_EQ(box->count(), 4);
    EXPECT_EQ(box->itemText(3), "COM9");
    EXPECT_EQ(box->currentText(), "");
    EXPECT_FALSE(w.window.rows.hasSelection(0));
    box->hidePopup();

    // Typed text is no choice.
    box->lineEdit()->setText("COM9");
    // setText alone does not emit textEdited, so it is emitted here to stand for typing.
    emit box->lineEdit()->textEdited("COM9");
    EXPECT_FALSE(w.window.rows.hasSelection(0));
    // The typed text stays in the row's box even though it counts as no choice.
    EXPECT_EQ(w.window.rows.rowPortText(0), "COM9");
}

TEST_F(OperatorActionsTest, WindowMenuOpensTheAboutBoxModallyAndOkClosesIt) {
    open();
    w.dialog.show();
    QString item;
    QString title;
    QString text;
    QString station;
    // The window's menu, then its About item, then OK.
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 1);
        item = menu->actions().front()->text();
        QTimer::singleShot(0, [&] {
            auto* about = qobject_cast<AboutDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(about, nullptr);
            title = about->windowTitle();
            text = about->findChild<QLabel*>("aboutText")->text();
            station = about->findChild<QLabel*>("aboutStation")->text();
            about->findChild<QPushButton*>("ctl1")->click();
        });
        // trigger returns only after ctl1 has closed the About box; the menu is then closed so
        // sendEvent below can return.
        menu->actions().front()->trigger();
        menu->close();
    });
    // sendEvent returns only after the menu closes, so every captured string is set by the checks
    // below.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), w.dialog.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&w.dialog, &event);

    EXPECT_EQ(item, "&About quorvel_batch_download_tool...");
    EXPECT_EQ(title, "About quorvel_batch_download_tool");
    EXPECT_EQ(text, "quorvel_batch_download_tool, version 1.0");
    EXPECT_TRUE(station.endsWith(QString::fromStdString(w.window.programDir))) << station.toStdString();
    EXPECT_FALSE(w.window.programDir.empty());
    EXPECT_TRUE(w.dialog.isVisible());
    w.dialog.close();
}

// Each extension turns into a bracket pattern per letter, so any case matches, and "All Files"
// becomes plain (*).
TEST(ImageFileFilter, MatchesTheImageExtensionsInAnyCase) {
    EXPECT_EQ(qtNameFilter(kImageFileFilter),
              "program Files(*.hex;*.bin;*.sig;*.sigx;*.sigx_1;) "
              "(*.[hH][eE][xX] *.[bB][iI][nN] *.[sS][iI][gG] *.[sS][iI][gG][xX] *.[sS][iI][gG][xX]_1);;"
              "All Files(*.*) (*)");
}

}  // namespace
}  // namespace qv
