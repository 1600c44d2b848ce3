// The rows as the core keeps them (port choices, the checks before a batch,
// the progress bar) and the image path check.
#include "engine_test_support.h"

#include "text/ui_text.h"
#include "ui/channel_rows.h"
#include "ui/image_selection.h"

namespace qv::test {
namespace {

// Builds three rows on a view of their own, with no window. useChinese is a global switch, set
// false here so the English texts apply. Each row's box is filled with the same three COM ports,
// given out of order.
class RowsTest : public ::testing::Test {
protected:
    RowsTest() : rows_(view_) {
        useChinese = false;
        rows_.build(3);
        for (int row = 0; row < 3; ++row) {
            rows_.fillPortBox(row, {"COM10", "COM3", "COM4"});
        }
    }

    HeadlessView view_;
    ChannelRows rows_;
};

TEST_F(RowsTest, RowsStartReadyWithTheirLabels) {
    ASSERT_EQ(view_.rows.size(), 3u);
    EXPECT_EQ(view_.rows[0].label, "#1");
    EXPECT_EQ(view_.rows[2].label, "#3");
    EXPECT_EQ(view_.rows[1].status, "Ready");
    // The box lists USB first and then the ports by number, so COM10 comes after COM4 although the
    // list given put it first.
    EXPECT_EQ(view_.rows[1].portItems, (std::vector<std::string>{"USB", "COM3", "COM4", "COM10"}));
}

TEST_F(RowsTest, PortNumberIsReadFromTheChoice) {
    struct Case {
        const char* text;
        int number;
    };
    // The number is the digits after "COM", matched in any case and anywhere in the text; USB, or
    // COM without digits, gives 0.
    for (const Case c : {Case{"COM12", 12}, Case{"com12", 12}, Case{"USB", 0}, Case{"xxCOM7y", 7}, Case{"COM", 0}}) {
        rows_.setPortText(0, c.text);
        EXPECT_EQ(rows_.rowPortNumber(0), c.number) << c.text;
    }
}

TEST_F(RowsTest, TypedTextIsNoChoice) {
    rows_.selectPortItem(0, 1);
    EXPECT_TRUE(rows_.hasSelection(0));
    EXPECT_EQ(rows_.rowPortText(0), "COM3");
    EXPECT_EQ(view_.rows[0].portText, "COM3");
    // Typing text drops the selection even when it matches an item, and index 9, past the four
    // items, selects nothing.
    rows_.setPortText(0, "COM3");
    EXPECT_FALSE(rows_.hasSelection(0));
    rows_.selectPortItem(0, 9);
    EXPECT_FALSE(rows_.hasSelection(0));
}

TEST_F(RowsTest, ChecksBeforeABatch) {
    rows_.selectPortItem(0, 0);  // USB
    // Two USB rows pass the conflict check, and checkPortKinds returns true while every row is
    // USB.
    rows_.selectPortItem(1, 0);  // USB again: allowed
    EXPECT_NO_THROW(rows_.checkPortConflicts());
    EXPECT_TRUE(rows_.checkPortKinds());
    rows_.selectPortItem(2, 2);  // COM3 among USB rows
    // A COM port among USB rows makes checkPortKinds throw with this message rather than return
    // false.
    EXPECT_THROW(
        {
            try {
                rows_.checkPortKinds();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Please ensure all selected devices are USB type");
                throw;
            }
        },
        std::runtime_error);
    rows_.selectPortItem(0, 2);
    rows_.selectPortItem(1, 3);
    // With every row on a COM port checkPortKinds returns false; rows 0 and 2 now hold the same
    // item, index 2, so the conflict check throws.
    EXPECT_FALSE(rows_.checkPortKinds());
    EXPECT_THROW(rows_.checkPortConflicts(), std::runtime_error) << "rows 0 and 2 both name COM3";
}

TEST_F(RowsTest, ProgressRangeIsSixteenBitsAndSteppingWraps) {
    // Only the low 16 bits of the maximum are kept: 0x10003 gives 3. Stepping past the maximum
    // wraps, so the fourth step lands on 1.
    rows_.resetRowProgress(1, 0x10003);
    EXPECT_EQ(view_.rows[1].progressMaximum, 3);
    for (int i = 0; i < 3; ++i) {
        rows_.stepRowProgress(1);
    }
    EXPECT_EQ(view_.rows[1].progressPosition, 3);
    rows_.stepRowProgress(1);
    EXPECT_EQ(view_.rows[1].progressPosition, 1);
    // Row numbers outside the rows, 7 and -1, are ignored rather than thrown on.
    rows_.stepRowProgress(7);  // no such row: nothing happens
    rows_.showRowResult(-1, "x", kFailColor);
}

TEST_F(RowsTest, ResetToReadyEnablesEveryPortBox) {
    rows_.setPortBoxesEnabled(false);
    rows_.setRowStatus(2, "Failed: x");
    // Resetting enables every port box again and sets every status to Ready, whatever a row showed
    // before.
    rows_.resetRowsToReady();
    for (const auto& row : view_.rows) {
        EXPECT_TRUE(row.portBoxEnabled);
        EXPECT_EQ(row.status, "Ready");
    }
}

TEST(ImagePathTest, PathMustNameSomethingThatExists) {
    useChinese = false;
    TempDir dir;
    EXPECT_NO_THROW(checkImagePath(dir.path()));
    const auto message = [](const std::string& path) {
        try {
            checkImagePath(path);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // Each message puts the path in brackets and ends in a newline; the directory above passes,
    // since it exists.
    EXPECT_EQ(message(""), "[]File path is empty\n");
    EXPECT_EQ(message(dir.path() + "none.bin"), "[" + dir.path() + "none.bin]File not found1\n");
}

class SetImageTest : public EngineTest {};

TEST_F(SetImageTest, ChosenImageIsShownKeptAndSummed) {
    const std::string image = programDir() + "app.bin";
    writeFile(image, Bytes{1, 2, 3, 250});
    window_->setImage(image);
    EXPECT_EQ(window_->imagePathText(), image);
    EXPECT_EQ(view_.controlText(kImagePathText), image);
    // The bytes sum to 1+2+3+250 = 256, shown as 0X and eight upper-case hex digits.
    EXPECT_EQ(view_.controlText(kCheckSumText), "0X00000100");
    // A missing file throws before anything is replaced, so the earlier path stays shown and kept.
    EXPECT_THROW(window_->setImage(programDir() + "none.bin"), std::runtime_error);
    EXPECT_EQ(window_->imagePathText(), image) << "a failed check changes nothing";
}

}  // namespace
}  // namespace qv::test
