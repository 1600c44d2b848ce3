// Putting ports into the rows at start-up: in list order, or restored from
// the rows' remembered choice (enableCOM) and then filled in list order.
#include "support/headless_view.h"
#include "text/ui_text.h"
#include "ui/channel_rows.h"
#include "ui/restore_row_ports.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

// Given out of numeric order on purpose; the set itself iterates COM3, COM4, COM10, which the
// in-order and index tests rely on.
const PortNameSet kThreePorts = {"COM10", "COM3", "COM4"};

class RowPortsTest : public ::testing::Test {
protected:
    void build(int count) {
        // The flag is set before the rows are built, so every case builds them under the same one.
        useChinese = false;
        rows.build(count);
    }
    // What each row's box shows, "" for a row without a selection.
    std::vector<std::string> shown() const {
        std::vector<std::string> texts;
        for (const auto& row : view.rows) {
            // A row's text counts only while it has a selection, so an unselected row reads as
            // empty whatever its box holds.
            texts.push_back(row.portSelection >= 0 ? row.portText : "");
        }
        return texts;
    }

    // Declared before `rows`, which is built from it; members are constructed in declaration
    // order.
    HeadlessView view;
    ChannelRows rows{view};
    // Filled by restoreRowPorts with each port name and the row index it went to.
    AssignedPorts assigned;
};

TEST_F(RowPortsTest, InOrderGivesEachRowTheNextPortAndLeavesTheRestEmpty) {
    build(5);
    rows.assignPortsInOrder(5, {"COM3", "COM4"});
    EXPECT_EQ(shown(), (std::vector<std::string>{"COM3", "COM4", "", "", ""}));
    EXPECT_EQ(view.rows[0].portItems, (std::vector<std::string>{"USB", "COM3", "COM4"}));
    // A row past the last port gets no list at all, while row 0 lists "USB" before the ports.
    EXPECT_TRUE(view.rows[2].portItems.empty());
}

TEST_F(RowPortsTest, InOrderFollowsTheNumericOrderOfTheList) {
    build(3);
    rows.assignPortsInOrder(3, kThreePorts);
    EXPECT_EQ(shown(), (std::vector<std::string>{"COM3", "COM4", "COM10"}));
    for (const auto& row : view.rows) {
        EXPECT_EQ(row.portItems, (std::vector<std::string>{"USB", "COM3", "COM4", "COM10"}));
    }
}

// One restore scenario: `enableCom` holds one '|'-separated piece per row, and `shown` and
// `assigned` are what the rows must end with.
struct RestoreCase {
    const char* name;
    int rows;
    PortNameSet ports;
    const char* enableCom;
    std::vector<std::string> shown;
    AssignedPorts assigned;
};

// Lets googletest print a failing case by its name rather than its bytes.
void PrintTo(const RestoreCase& c, std::ostream* out) { *out << c.name; }

class RestoreRowPortsTest : public RowPortsTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreRowPortsTest, GivesRememberedPortsFirstThenTheFreeOnesInOrder) {
    const RestoreCase& c = GetParam();
    build(c.rows);
    restoreRowPorts(rows, c.rows, c.ports, c.enableCom, assigned);
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(assigned, c.assigned);
}

// AbsentPortSkipped traced: "COM9|COM3|" splits into COM9 and COM3; COM9 is not in the list, so
// row 0 waits and row 1 takes COM3, then the free ports fill the rest in order, COM4 to row 0 and
// COM10 to row 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreRowPortsTest,
    ::testing::Values(
        RestoreCase{"NothingRemembered",
                    3,
                    kThreePorts,
                    "",
                    {"COM3", "COM4", "COM10"},
                    {{"COM3", 0}, {"COM4", 1}, {"COM10", 2}}},
        RestoreCase{"RememberedPortTakenFirst",
                    3,
                    kThreePorts,
                    "-|COM4",
                    {"COM3", "COM4", "COM10"},
                    {{"COM4", 1}, {"COM3", 0}, {"COM10", 2}}},
        // Kept under the name the list gives, so no other row gets it too.
        RestoreCase{"RememberedNameInAnyCase",
                    3,
                    kThreePorts,
                    "-|-|com10",
                    {"COM3", "COM4", "COM10"},
                    {{"COM10", 2}, {"COM3", 0}, {"COM4", 1}}},
        RestoreCase{"AbsentPortSkipped",
                    3,
                    kThreePorts,
                    "COM9|COM3|",
                    {"COM4", "COM3", "COM10"},
                    {{"COM3", 1}, {"COM4", 0}, {"COM10", 2}}},
        RestoreCase{
            "FewerPortsThanRows", 5, {"COM3", "COM4"}, "", {"COM3", "COM4", "", "", ""}, {{"COM3", 0}, {"COM4", 1}}},
        RestoreCase{"EveryPortTakenLeavesTheRowUnselected",
                    3,
                    {"COM3", "COM4"},
                    "-|COM3|COM4",
                    {"", "COM3", "COM4"},
                    {{"COM3", 1}, {"COM4", 2}}},
        // The operator's "USB" stays a choice: its row gets no port, and the
        // ports go to the other rows.
        RestoreCase{"RememberedUsbKept", 3, kThreePorts, "USB|-|usb", {"USB", "COM3", "USB"}, {{"COM3", 1}}},
        // Remembered by a run with more rows: the piece for a row that is
        // gone is ignored and the rows there are still get ports.
        RestoreCase{
            "PieceBeyondTheLastRowIgnored", 2, kThreePorts, "-|-|COM3", {"COM3", "COM4"}, {{"COM3", 0}, {"COM4", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike a row past the last port in assignPortsInOrder, row 0 here keeps its full list while left
// unselected.
TEST_F(RowPortsTest, FilledRowWithoutAFreePortKeepsItsList) {
    build(3);
    restoreRowPorts(rows, 3, {"COM3", "COM4"}, "-|COM3|COM4", assigned);
    EXPECT_EQ(view.rows[0].portItems, (std::vector<std::string>{"USB", "COM3", "COM4"}));
    EXPECT_EQ(view.rows[0].portSelection, -1);
}

TEST(PortIndexInList, ComparesWithoutCaseAndReportsAbsence) {
    EXPECT_EQ(portIndexInList("COM10", kThreePorts), 2);
    EXPECT_EQ(portIndexInList("com4", kThreePorts), 1);
    EXPECT_EQ(portIndexInList("COM5", kThreePorts), -1);
    EXPECT_EQ(portIndexInList("", kThreePorts), -1);
}

TEST(PortNameOrder, ByComNumberThenOtherNamesByteWise) {
    // COM9 and com9 stay as two names; COM03 sorts among the names not ranked by number, which
    // follow byte-wise, upper case before lower.
    const PortNameSet names = {"USB", "COM100", "COM10", "com9", "COM9", "COM2", "COM03", "ttyS0"};
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
              (std::vector<std::string>{"COM2", "COM9", "com9", "COM10", "COM100", "COM03", "USB", "ttyS0"}));
}

TEST(IsPortAssigned, ComparesExactly) {
    const AssignedPorts assigned = {{"COM3", 0}, {"com4", 1}};
    EXPECT_TRUE(isPortAssigned(assigned, "COM3"));
    // Unlike portIndexInList, case matters here: "COM4" does not find "com4".
    EXPECT_FALSE(isPortAssigned(assigned, "COM4"));
    EXPECT_FALSE(isPortAssigned(assigned, "COM5"));
}

TEST(SplitEnableCom, KeepsEmptyPiecesButNotATrailingOne) {
    EXPECT_EQ(splitEnableCom("COM3|-|COM10"), (std::vector<std::string>{"COM3", "-", "COM10"}));
    // An empty middle piece stays so the pieces after it still line up with their rows.
    EXPECT_EQ(splitEnableCom("COM3||COM4|"), (std::vector<std::string>{"COM3", "", "COM4"}));
    EXPECT_TRUE(splitEnableCom("").empty());
}

TEST_F(RowPortsTest, RowPortNumberReadsTheNumberAfterCom) {
    build(1);
    const std::vector<std::string> items = {"USB", "COM12", "com12", "xcom7b", "ab12", "COM"};
    // Paired by position with `items`: digits end at the first non-digit, as "xcom7b" gives 7, and
    // text with no digits, such as "USB" or "COM", gives 0.
    const std::vector<int> numbers = {0, 12, 12, 7, 12, 0};
    rows.fillPortBox(0, {});
    for (std::size_t i = 0; i < items.size(); ++i) {
        rows.setPortText(0, items[i]);
        // The item goes into the failure message so a mismatch names the text that was read.
        EXPECT_EQ(rows.rowPortNumber(0), numbers[i]) << items[i];
    }
}

}  // namespace
}  // namespace qv
