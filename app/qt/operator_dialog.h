#pragma once
// The operator window on screen: the fixed controls and the channel rows, a
// thin view over the window core. It draws what the core tells it
// (WindowView) and hands every operator action to the core; it keeps no
// state of its own beyond its widgets.
#include "app/window_view.h"
#include "ui/qt/channel_row_widgets.h"

#include <QDialog>

#include <map>
#include <vector>

class QLabel;
class QScrollArea;

namespace qv {

class OperatorWindow;

class OperatorDialog : public QDialog, public WindowView {
    Q_OBJECT
public:
    explicit OperatorDialog(QWidget* parent = nullptr);
    ~OperatorDialog() override;

    // The core that receives the operator's actions; set before the window
    // is shown. Without one the controls act on nothing.
    void attach(OperatorWindow* core) { core_ = core; }

    // The fixed control with this id (ControlId), or null.
    QWidget* control(int controlId) const;
    // The text the core last gave a fixed control, whole even where the
    // control shows it shortened.
    QString controlText(int controlId) const;
    int rowCount() const { return static_cast<int>(rows_.size()); }
    const ChannelRowWidgets& rowWidgets(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
    // The About box, modal; returns once it is closed.
    void openAboutBox();
    // Whether the core has closed the window.
    bool windowClosed() const { return closing_; }

    // WindowView
    void createRows(int count) override;
    void setRowLabel(int row, const std::string& text) override;
    void setPortItems(int row, const std::vector<std::string>& items) override;
    void setPortSelection(int row, int item, const std::string& text) override;
    void setPortBoxEnabled(int row, bool enabled) override;
    void setProgressRange(int row, int maximum) override;
    void setProgressPosition(int row, int position) override;
    void setProgressColor(int row, RowColor color) override;
    void setRowStatus(int row, const std::string& text) override;
    void setRowLastResult(int row, const std::string& text) override;
    void setControlText(int controlId, const std::string& text) override;
    void setControlEnabled(int controlId, bool enabled) override;
    void setEraseChecked(bool checked) override;
    void showMessageBox(const std::string& text) override;
    void closeWindow() override;
    void setStationStatus(const std::string& text) override;
    void setRowToolTip(int row, const std::string& text) override;
    void setRowMarked(int row, bool marked) override;

    // The station figures line under the rows.
    QLabel* stationStatus() const { return stationStatus_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;
    // Escape does not close the window: closing goes through the close
    // button, which saves the configuration.
    void reject() override;

private:
    void createFixedControls();
    void connectFixedControls();
    void connectRow(int row);
    // Height and width for the rows, then centred on the screen.
    void fitToRows();
    const ChannelRowWidgets* rowAt(int row) const;
    // Runs an operator action on the core; a failure that escapes it is
    // logged rather than thrown through Qt.
    template <typename Action>
    void toCore(Action&& action);

    OperatorWindow* core_ = nullptr;
    std::map<int, QWidget*> controls_;
    std::map<int, QString> controlTexts_;
    QWidget* rowsArea_ = nullptr;  // holds the rows; scrolls when they outgrow the screen
    QScrollArea* rowsScroll_ = nullptr;
    QLabel* stationStatus_ = nullptr;
    QPoint rowsOrigin_;  // top left of row 0 in the dialog
    int fixedWidth_ = 0;
    std::vector<ChannelRowWidgets> rows_;
    bool closing_ = false;
};

}  // namespace qv
