#pragma once
// The four controls of a channel row, laid out in the row's 30-pixel band:
// label, port box, progress bar and status text.
#include <QPoint>
#include <QString>

class QLabel;
class QWidget;

namespace qv {

class PortComboBox;
class RowProgressBar;

// Control ids of row i (from 0): 1124 + i, 1224 + i, 1324 + i, 1724 + i.
constexpr int kRowLabelIdBase = 1124;
constexpr int kPortBoxIdBase = 1224;
constexpr int kProgressBarIdBase = 1324;
constexpr int kStatusTextIdBase = 1724;
// Rows keep distinct control ids up to this count.
constexpr int kMaxChannelRows = 100;

constexpr int kRowHeightPx = 30;
// Right edge of the status text, from the rows' origin.
constexpr int kRowWidthPx = 925;

// The object name a control gets from its id ("ctl1224"), so tests and
// tools find controls by the window's own control ids.
QString controlObjectName(int controlId);

struct ChannelRowWidgets {
    QLabel* label = nullptr;
    PortComboBox* portBox = nullptr;
    RowProgressBar* progressBar = nullptr;
    QLabel* statusText = nullptr;
    // The last result beside the status while the attempt after a failure
    // runs; hidden otherwise.
    QLabel* lastResult = nullptr;
};

// Shows `text` as the row's last result (empty hides it), the status text
// narrowed to make room.
void showRowLastResult(const ChannelRowWidgets& widgets, const QString& text);

// Creates row `row`'s controls as children of `parent`, in the order label,
// port box, progress bar, status text, with `origin` the rows' top left.
ChannelRowWidgets createChannelRowWidgets(QWidget* parent, int row, QPoint origin);

}  // namespace qv
