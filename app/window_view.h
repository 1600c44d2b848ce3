#pragma once
// What the operator window shows, as the window core tells it. The core keeps
// the whole state (rows, texts, counters) and never reads a widget back: a
// view only draws what it is told here and reports the operator's actions to
// the core (OperatorWindow::onStartStop, onPortSelected, ...).
//
// Views: the command-line view, the Qt window, and the tests' HeadlessView,
// which records what is shown.
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// Controls of the window that the core sets by id.
enum ControlId : int {
    kCaption = 0,           // the window's title
    kImagePathText = 1001,  // the chosen image's path
    kBrowseButton = 1002,
    kStartStopButton = 1003,
    kEraseCheckBox = 1004,
    kCheckSumText = 1006,
    kClearButton = 1007,
    kSuccessCountText = 1008,
    kTotalCountText = 1009,
    kSuccessLabel = 1010,
    kTotalLabel = 1013,
    kFileLabel = 1014,
};

struct RowColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const RowColor&) const = default;
};

// The three colours of a row's progress bar.
constexpr RowColor kProgressColor{0, 120, 215};
constexpr RowColor kSuccessColor{0, 205, 0};
constexpr RowColor kFailColor{255, 0, 0};
// A row whose download was cut by Stop or by closing: neither done nor failed.
constexpr RowColor kStoppedColor{128, 128, 128};

class WindowView {
public:
    virtual ~WindowView() = default;

    // Channel rows: created once, `count` of them, row i for channel i.
    virtual void createRows(int count) = 0;
    virtual void setRowLabel(int row, const std::string& text) = 0;
    // The port box's list; replaces the old list and empties the edit field.
    virtual void setPortItems(int row, const std::vector<std::string>& items) = 0;
    // The selected item (-1: none) and the text the box shows.
    virtual void setPortSelection(int row, int item, const std::string& text) = 0;
    virtual void setPortBoxEnabled(int row, bool enabled) = 0;
    // Progress bar: range 0 to `maximum`, and its position.
    virtual void setProgressRange(int row, int maximum) = 0;
    virtual void setProgressPosition(int row, int position) = 0;
    virtual void setProgressColor(int row, RowColor color) = 0;
    virtual void setRowStatus(int row, const std::string& text) = 0;
    // The row's last result, shown beside the attempt that follows a
    // failure, in the fail colour; empty hides it.
    virtual void setRowLastResult(int /*row*/, const std::string& /*text*/) {}

    // What happened on a row, told besides how the row looks after it: the
    // download of the chip with serial number `csn` began, in `packets`
    // packets (told before the row's bar and text change for it), and
    // `steps` more packets or extra-area pieces were taken by the chip (told
    // after the bar moved).
    virtual void downloadStarted(int /*row*/, const std::string& /*csn*/, int /*packets*/) {}
    virtual void progress(int /*row*/, int /*steps*/) {}

    // Fixed controls (ControlId): texts, captions and enabled states.
    virtual void setControlText(int controlId, const std::string& text) = 0;
    virtual void setControlEnabled(int controlId, bool enabled) = 0;
    virtual void setEraseChecked(bool checked) = 0;

    // A modal box with one OK button; returns when it is closed.
    virtual void showMessageBox(const std::string& text) = 0;
    // The window goes away; the program ends with it.
    virtual void closeWindow() = 0;

    // Command-line mode: the one download of channel `row` is over, on port
    // COM<portNumber>, with the chip's CSN (empty before an identity), the
    // result and its detail. A view with no use for it ignores it.
    virtual void channelEnded(int /*row*/, int /*portNumber*/, const std::string& /*csn*/, bool /*ok*/,
                              const std::string& /*detail*/) {}

    // The station figures line under the rows.
    virtual void setStationStatus(const std::string& /*text*/) {}
    // A row's tooltip: its last few results.
    virtual void setRowToolTip(int /*row*/, const std::string& /*text*/) {}
    // A row that failed several chips in a row shows its label in the fail
    // colour until its next success.
    virtual void setRowMarked(int /*row*/, bool /*marked*/) {}
};

}  // namespace qv
