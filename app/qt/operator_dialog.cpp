/*
 * Builds the Qt operator window: a fixed dialog of controls placed in dialog units from a table, a
 * scrolling area of channel rows and a station status line below them. The core (OperatorWindow)
 * drives the window through setters keyed by control id or row index. Row setters ignore rows out
 * of range, and control lookups ignore unknown ids. Operator actions flow back through signal
 * lambdas into toCore, which does nothing without a core and logs what an action throws. Rows are
 * created once, and fitToRows then sizes the dialog and centres it on its screen. Close, Escape
 * and the help button are intercepted, so the core decides when the window ends.
 */
#include "app/qt/operator_dialog.h"

#include "app/operator_window.h"
#include "app/qt/about_dialog.h"
#include "app/qt/dialog_units.h"
#include "app/qt/message_box.h"
#include "app/qt/program_icon.h"
#include "log/download_log.h"
#include "text/window_text.h"
#include "ui/qt/image_file_dialog.h"
#include "ui/qt/path_label.h"
#include "ui/qt/port_combo_box.h"
#include "ui/qt/row_progress_bar.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QWhatsThis>

#include <algorithm>
#include <exception>

namespace qv {

namespace {

// The dialog and its fixed controls, in dialog units.
constexpr DialogRect kDialogSize{0, 0, 454, 183};
// The point size given to the dialog's font before any control is placed, so it also sets the size
// of a dialog unit.
constexpr int kFontPointSize = 9;
// Labels and the check box shrink their font down to this size before
// their text is cut.
constexpr int kSmallestFontPointSize = 7;

// Which widget type createFixedControls builds for each table entry.
enum class Kind { Label, SunkenLabel, Button, CheckBox, ReadOnlyEdit };

// One entry of kFixedControls. The id becomes the object name and the key into controls_, the text
// is UTF-8, and the rect is in dialog units. The alignment is applied only to plain labels.
struct FixedControl {
    int id;
    Kind kind;
    const char* text;
    DialogRect rect;
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

// Labels get the room up to their right-hand neighbour and are aligned to
// it, so the English texts, longer than the Chinese ones, still fit.
const FixedControl kFixedControls[] = {
    {kFileLabel, Kind::Label, "文件", {17, 17, 22, 8}},
    {kImagePathText, Kind::SunkenLabel, "", {40, 17, 215, 12}},
    {kBrowseButton, Kind::Button, "...", {261, 15, 50, 14}},
    {kStartStopButton, Kind::Button, "开始下载", {314, 15, 69, 30}},
    {kEraseCheckBox, Kind::CheckBox, "整片擦除flash(Q7系列不支持)", {21, 34, 113, 10}},
    {1011, Kind::Label, "CheckSum", {135, 36, 41, 8}, Qt::AlignRight | Qt::AlignVCenter},
    {kCheckSumText, Kind::ReadOnlyEdit, "", {177, 33, 77, 14}},
    {kClearButton, Kind::Button, "清除", {261, 52, 50, 14}},
    {kSuccessCountText, Kind::ReadOnlyEdit, "", {57, 51, 77, 14}},
    {kSuccessLabel, Kind::Label, "成功次数:", {4, 53, 52, 8}, Qt::AlignRight | Qt::AlignVCenter},
    {kTotalCountText, Kind::ReadOnlyEdit, "", {177, 51, 77, 14}},
    {kTotalLabel, Kind::Label, "总次数:", {135, 53, 41, 8}, Qt::AlignRight | Qt::AlignVCenter},
};

// Where the dialog places control 1010: the rows hang below it, starting at
// its left edge.
constexpr DialogRect kSuccessLabelRect{18, 53, 34, 8};
// Pixel gaps around the rows: below the success label's rectangle, under the station line, and to
// the right of a row.
constexpr int kRowsBelowSuccessLabelPx = 20;
constexpr int kBottomMarginPx = 20;
constexpr int kStationStatusHeightPx = 22;
constexpr int kRightMarginPx = 12;
// Room left on the screen for the window frame and the desktop's panels.
constexpr int kScreenFramePx = 80;

QColor toQColor(RowColor color) { return {color.red, color.green, color.blue}; }

// Smaller font until `text` fits the widget's width (text plus `extraPx`).
void shrinkFontToFit(QWidget* widget, const QString& text, int extraPx) {
    // Lowers the point size one step at a time. Starting at 9, it stops at 7 even if the text is
    // still too wide.
    QFont font = widget->font();
    while (font.pointSize() > kSmallestFontPointSize &&
           QFontMetrics(font).horizontalAdvance(text) + extraPx > widget->width()) {
        font.setPointSize(font.pointSize() - 1);
    }
    widget->setFont(font);
}

}  // namespace

// The font is set first because createFixedControls measures it. Running fitToRows with no rows
// yet gives the dialog its dialog-unit height.
OperatorDialog::OperatorDialog(QWidget* parent) : QDialog(parent) {
    QFont dialogFont = font();
    dialogFont.setPointSize(kFontPointSize);
    setFont(dialogFont);
    setWindowIcon(programIcon());
    // A caption bar, a minimise button and no resizing; the help button is
    // the way to the About box where the desktop gives no window menu.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint);
    setWindowTitle(QStringLiteral("quorvel_batch_download_tool"));
    createFixedControls();
    connectFixedControls();
    fitToRows();
}

OperatorDialog::~OperatorDialog() = default;

void OperatorDialog::createFixedControls() {
    const DialogUnits units(font());
    for (const FixedControl& fixed : kFixedControls) {
        const QString text = QString::fromUtf8(fixed.text);
        QWidget* widget = nullptr;
        switch (fixed.kind) {
            case Kind::Label: {
                auto* label = new QLabel(text, this);
                label->setTextFormat(Qt::PlainText);
                label->setAlignment(fixed.alignment);
                widget = label;
                break;
            }
            case Kind::SunkenLabel: widget = new PathLabel(this); break;
            case Kind::Button: {
                auto* button = new QPushButton(text, this);
                // Enter must not press Start by accident.
                button->setAutoDefault(false);
                widget = button;
                break;
            }
            case Kind::CheckBox: widget = new QCheckBox(text, this); break;
            case Kind::ReadOnlyEdit: {
                auto* edit = new QLineEdit(this);
                edit->setReadOnly(true);
                widget = edit;
                break;
            }
        }
        // The id-based object name and the controls_ entry are how control() and the setters find
        // this widget later.
        widget->setObjectName(controlObjectName(fixed.id));
        QRect rect = units.toPixels(fixed.rect);
        if (fixed.kind == Kind::Label || fixed.kind == Kind::CheckBox) {
            // One line of text needs a little more than eight units.
            rect.setHeight(std::max(rect.height(), fontMetrics().height() + 2));
        }
        widget->setGeometry(rect);
        controls_[fixed.id] = widget;
    }
    // The erase option is offered but never available.
    controls_[kEraseCheckBox]->setEnabled(false);

    const QRect successLabel = units.toPixels(kSuccessLabelRect);
    // QRect::bottom() is the last pixel row, so adding 1 starts the 20-pixel gap just below the
    // rectangle. The rows share its left edge.
    rowsOrigin_ = QPoint(successLabel.left(), successLabel.bottom() + 1 + kRowsBelowSuccessLabelPx);
    // The dialog is at least its dialog-unit width, and wide enough for one row plus the right
    // margin.
    fixedWidth_ = std::max(units.toPixels(kDialogSize).width(), rowsOrigin_.x() + kRowWidthPx + kRightMarginPx);

    rowsScroll_ = new QScrollArea(this);
    rowsScroll_->setObjectName(QStringLiteral("channelRows"));
    rowsScroll_->setFrameShape(QFrame::NoFrame);
    rowsScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent, because setWidget reparents it and the scroll area takes
    // ownership.
    rowsArea_ = new QWidget;
    rowsScroll_->setWidget(rowsArea_);

    stationStatus_ = new QLabel(this);
    stationStatus_->setObjectName(QStringLiteral("stationStatus"));
    stationStatus_->setTextFormat(Qt::PlainText);
}

void OperatorDialog::connectFixedControls() {
    connect(static_cast<QPushButton*>(controls_[kStartStopButton]), &QPushButton::clicked, this,
            [this] { toCore([](OperatorWindow& core) { core.onStartStop(); }); });
    connect(static_cast<QPushButton*>(controls_[kClearButton]), &QPushButton::clicked, this,
            [this] { toCore([](OperatorWindow& core) { core.onClear(); }); });
    connect(static_cast<QPushButton*>(controls_[kBrowseButton]), &QPushButton::clicked, this, [this] {
        // The file dialog runs here in the view. The core only receives a chosen path, and an
        // empty result reaches nothing.
        const std::optional<std::string> chosen = chooseImageFile(this);
        if (chosen) {
            // Capturing by reference works because toCore calls the action before it returns.
            toCore([&](OperatorWindow& core) { core.onImageChosen(*chosen); });
        }
    });
    connect(static_cast<QCheckBox*>(controls_[kEraseCheckBox]), &QCheckBox::toggled, this,
            [this](bool checked) { toCore([=](OperatorWindow& core) { core.onEraseToggled(checked); }); });
}

void OperatorDialog::connectRow(int row) {
    PortComboBox* box = rows_[static_cast<std::size_t>(row)].portBox;
    // activated is emitted only for the operator's own choice. The row and item are copied into
    // the action.
    connect(box, &QComboBox::activated, this,
            [this, row](int item) { toCore([=](OperatorWindow& core) { core.onPortSelected(row, item); }); });
    connect(box->lineEdit(), &QLineEdit::textEdited, this, [this, row](const QString& text) {
        toCore([&](OperatorWindow& core) { core.onPortTextEdited(row, text.toStdString()); });
    });
    // Lets the core refill this row's list through onPortDropDown just before the list opens.
    connect(box, &PortComboBox::aboutToDropDown, this,
            [this, row] { toCore([=](OperatorWindow& core) { core.onPortDropDown(row); }); });
}

template <typename Action>
void OperatorDialog::toCore(Action&& action) {
    // Without an attached core, every action is dropped.
    if (core_ == nullptr) {
        return;
    }
    try {
        action(*core_);
    } catch (const std::exception& e) {
        // An exception from the core is written with logRaw and swallowed, so it does not
        // propagate out of the Qt slot that called toCore.
        logRaw("unhandled error in an operator action: %s\n", e.what());
    }
}

QWidget* OperatorDialog::control(int controlId) const {
    const auto found = controls_.find(controlId);
    return found != controls_.end() ? found->second : nullptr;
}

QString OperatorDialog::controlText(int controlId) const {
    const auto found = controlTexts_.find(controlId);
    return found != controlTexts_.end() ? found->second : QString();
}

const ChannelRowWidgets* OperatorDialog::rowAt(int row) const {
    // An out-of-range row gives null, and every row setter then does nothing.
    if (row < 0 || row >= rowCount()) {
        return nullptr;
    }
    return &rows_[static_cast<std::size_t>(row)];
}

void OperatorDialog::createRows(int count) {
    // A second call, or a count of zero or less, changes nothing.
    if (!rows_.empty() || count <= 0) {
        return;  // rows are built once
    }
    rows_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        rows_.push_back(createChannelRowWidgets(rowsArea_, i, QPoint(rowsOrigin_.x(), 0)));
        connectRow(i);
    }
    // The dialog is resized and recentred for the new row count.
    fitToRows();
}

void OperatorDialog::fitToRows() {
    const int rowsHeight = kRowHeightPx * rowCount();
    rowsArea_->setFixedSize(fixedWidth_, rowsHeight);

    const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    // When there is no screen, an area of 1920 by 1080 is assumed.
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    // Room for rows is the available height less 80 for the frame, the rows' top and the bottom
    // margin, but never less than three rows. For example, 1000 - 80 - 120 - 20 = 780 pixels.
    const int room =
        std::max(available.height() - kScreenFramePx - rowsOrigin_.y() - kBottomMarginPx, 3 * kRowHeightPx);
    // Rows taller than the room scroll: the area is cut to the room and widened by the vertical
    // scroll bar.
    const bool scrolls = rowsHeight > room;
    const int shownHeight = scrolls ? room : rowsHeight;
    const int width = fixedWidth_ + (scrolls ? rowsScroll_->verticalScrollBar()->sizeHint().width() : 0);
    rowsScroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    rowsScroll_->setGeometry(0, rowsOrigin_.y(), width, shownHeight);

    const DialogUnits units(font());
    const int minimumHeight = units.toPixels(kDialogSize).height();
    stationStatus_->setGeometry(rowsOrigin_.x(), rowsOrigin_.y() + shownHeight,
                                width - rowsOrigin_.x() - kRightMarginPx, kStationStatusHeightPx);
    const int height =
        rowCount() > 0 ? rowsOrigin_.y() + shownHeight + kStationStatusHeightPx + kBottomMarginPx : minimumHeight;
    setFixedSize(width, height);

    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(available.center());
    // The fixed-size dialog is recentred in the available area on every call.
    move(frame.topLeft());
}

void OperatorDialog::setRowLabel(int row, const std::string& text) {
    if (const ChannelRowWidgets* r = rowAt(row)) {
        r->label->setText(QString::fromStdString(text));
    }
}

void OperatorDialog::setPortItems(int row, const std::vector<std::string>& items) {
    const ChannelRowWidgets* r = rowAt(row);
    if (r == nullptr) {
        return;
    }
    // Signals are blocked while the list is rebuilt, so clearing and adding items report nothing
    // to the core. The blocker lifts when it goes out of scope.
    const QSignalBlocker quiet(r->portBox);
    r->portBox->clear();
    for (const std::string& item : items) {
        r->portBox->addItem(QString::fromStdString(item));
    }
    // After a refill, no item is current and the edit text is empty.
    r->portBox->setCurrentIndex(-1);
    r->portBox->setEditText(QString());
}

void OperatorDialog::setPortSelection(int row, int item, const std::string& text) {
    const ChannelRowWidgets* r = rowAt(row);
    if (r == nullptr) {
        return;
    }
    const QSignalBlocker quiet(r->portBox);
    // An item outside the list leaves no item current. For example, item 5 in a 3-item list gives
    // -1.
    r->portBox->setCurrentIndex(item >= 0 && item < r->portBox->count() ? item : -1);
    const QString shown = QString::fromStdString(text);
    // The edit text is set only when it differs, which also lets the box show a port that is not
    // in the list.
    if (r->portBox->currentText() != shown) {
        r->portBox->setEditText(shown);
    }
}

void OperatorDialog::setPortBoxEnabled(int row, bool enabled) {
    if (const ChannelRowWidgets* r = rowAt(row)) {
        r->portBox->setEnabled(enabled);
    }
}

void OperatorDialog::setProgressRange(int row, int maximum) {
    if (const ChannelRowWidgets* r = rowAt(row)) {
        r->progressBar->setMaximum(maximum);
    }
}

void OperatorDialog::setProgressPosition(int row, int position) {
    if (const ChannelRowWidgets* r = rowAt(row)) {
        r->progressBar->setValue(position);
    }
}

void OperatorDialog::setProgressColor(int row, RowColor color) {
    if (const ChannelRowWidgets* r = rowAt(row)) {
        r->progressBar->setBarColor(toQColor(color));
    }
}

void OperatorDialog::setRowStatus(int row, const std::string& text) {
    const ChannelRowWidgets* r = rowAt(row);
    if (r == nullptr) {
        return;
    }
    // Every progress step sets the same text again; leave the label alone then.
    const QString shown = QString::fromStdString(text);
    if (r->statusText->text() != shown) {
        r->statusText->setText(shown);
        r->statusText->setToolTip(shown);
    }
}

void OperatorDialog::setRowLastResult(int row, const std::string& text) {
    if (const ChannelRowWidgets* r = rowAt(row)) {
        showRowLastResult(*r, QString::fromStdString(text));
    }
}

void OperatorDialog::setStationStatus(const std::string& text) {
    stationStatus_->setText(QString::fromStdString(text));
}

void OperatorDialog::setRowToolTip(int row, const std::string& text) {
    if (const ChannelRowWidgets* r = rowAt(row)) {
        const QString tip = QString::fromStdString(text);
        // The tip goes on both the row's label and its bar.
        r->label->setToolTip(tip);
        r->progressBar->setToolTip(tip);
    }
}

void OperatorDialog::setRowMarked(int row, bool marked) {
    const ChannelRowWidgets* r = rowAt(row);
    if (r == nullptr) {
        return;
    }
    // An unmarked row goes back to the dialog's own text colour.
    const QColor color = marked ? toQColor(kFailColor) : this->palette().color(QPalette::WindowText);
    if (r->label->palette().color(QPalette::WindowText) == color) {
        return;  // every record asks again for every row
    }
    QPalette palette = r->label->palette();
    palette.setColor(QPalette::WindowText, color);
    r->label->setPalette(palette);
}

void OperatorDialog::setControlText(int controlId, const std::string& text) {
    const QString shown = QString::fromStdString(text);
    // The text is kept per id even when no widget has that id, and controlText returns it later.
    controlTexts_[controlId] = shown;
    // The caption id has no widget, so its text sets the window title.
    if (controlId == kCaption) {
        setWindowTitle(shown);
        return;
    }
    QWidget* widget = control(controlId);
    // The casts are tried in this order, and the first one that matches decides how the text is
    // shown.
    if (auto* path = qobject_cast<PathLabel*>(widget)) {
        path->setPath(shown);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(shown);
        shrinkFontToFit(label, shown, 2);
    } else if (auto* check = qobject_cast<QCheckBox*>(widget)) {
        // The indicator width plus 8 pixels is kept free. The font shrinks to no less than 7
        // points, the text is then cut with an ellipsis if still too wide, and the tooltip holds
        // it in full.
        const int indicatorPx = check->iconSize().width() + 8;
        shrinkFontToFit(check, shown, indicatorPx);
        check->setText(QFontMetrics(check->font()).elidedText(shown, Qt::ElideRight, check->width() - indicatorPx));
        check->setToolTip(shown);
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        button->setText(shown);
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setText(shown);
    }
}

void OperatorDialog::setControlEnabled(int controlId, bool enabled) {
    if (QWidget* widget = control(controlId)) {
        widget->setEnabled(enabled);
    }
}

void OperatorDialog::setEraseChecked(bool checked) {
    auto* check = static_cast<QCheckBox*>(controls_[kEraseCheckBox]);
    // Blocked so that setting the box from the core does not come back as onEraseToggled.
    const QSignalBlocker quiet(check);
    check->setChecked(checked);
}

void OperatorDialog::showMessageBox(const std::string& text) { qv::showMessageBox(this, text); }

void OperatorDialog::closeWindow() {
    // Guards against re-entry: only the first call ends the dialog, with Accepted.
    if (closing_) {
        return;
    }
    closing_ = true;
    done(QDialog::Accepted);
}

void OperatorDialog::openAboutBox() {
    // The About box names the core's program directory, or nothing when no core is attached.
    AboutDialog about(this, core_ != nullptr ? core_->programDir : std::string());
    about.exec();
}

void OperatorDialog::closeEvent(QCloseEvent* event) {
    // Once closing has begun, or when there is no core, the close goes through at once.
    if (closing_ || core_ == nullptr) {
        closing_ = true;
        event->accept();
        return;
    }
    // The core saves and then closes the window through closeWindow().
    event->ignore();
    toCore([](OperatorWindow& core) { core.onClose(); });
}

void OperatorDialog::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    // A right click anywhere in the dialog offers the About box.
    menu.addAction(QString::fromStdString(windowText(WindowText::AboutMenu)), this, &OperatorDialog::openAboutBox);
    menu.exec(event->globalPos());
}

bool OperatorDialog::event(QEvent* event) {
    if (event->type() == QEvent::EnterWhatsThisMode) {
        // The help button's question-mark mode is left at once and the About box opens instead.
        // The event counts as handled.
        QWhatsThis::leaveWhatsThisMode();
        openAboutBox();
        return true;
    }
    return QDialog::event(event);
}

// Empty, so Escape and any reject() call, which QDialog routes here, leave the dialog open. It
// ends only through closeWindow or an accepted close event.
void OperatorDialog::reject() {}

}  // namespace qv
