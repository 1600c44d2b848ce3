#pragma once
// A view without a display for the tests: it keeps what the core shows, the
// history of every row's status texts and the message boxes. Closing it can
// end a message loop.
#include "app/window_view.h"

#include <map>
#include <string>
#include <vector>

namespace qv {

class MessageLoop;

class HeadlessView : public WindowView {
public:
    struct Row {
        std::string label;
        std::vector<std::string> portItems;
        int portSelection = -1;
        std::string portText;
        bool portBoxEnabled = true;
        int progressMaximum = 100;
        int progressPosition = 0;
        RowColor progressColor = kProgressColor;
        std::string status;
        std::vector<std::string> statusHistory;  // every status shown, in order
        std::string lastResult;
        std::string toolTip;
        bool marked = false;
        // What the row was told happened: downloads started (the last one's
        // CSN and packets) and every step of progress.
        int downloadsStarted = 0;
        std::string startedCsn;
        int startedPackets = 0;
        int progressSteps = 0;
    };

    // With a loop, closing the window asks the loop to quit.
    explicit HeadlessView(MessageLoop* loop = nullptr) : loop_(loop) {}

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
    void downloadStarted(int row, const std::string& csn, int packets) override;
    void progress(int row, int steps) override;
    void setControlText(int controlId, const std::string& text) override;
    void setControlEnabled(int controlId, bool enabled) override;
    void setEraseChecked(bool checked) override { eraseChecked = checked; }
    void showMessageBox(const std::string& text) override { messageBoxes.push_back(text); }
    void closeWindow() override;
    void setStationStatus(const std::string& text) override { stationStatus = text; }
    void setRowToolTip(int row, const std::string& text) override;
    void setRowMarked(int row, bool marked) override;

    // Empty texts and enabled for controls never set.
    std::string controlText(int controlId) const;
    bool controlEnabled(int controlId) const;

    std::vector<Row> rows;
    std::map<int, std::string> controlTexts;
    std::map<int, bool> controlEnabledStates;
    bool eraseChecked = false;
    std::vector<std::string> messageBoxes;
    std::string stationStatus;
    bool closed = false;

private:
    Row* rowAt(int row);
    MessageLoop* loop_;
};

}  // namespace qv
