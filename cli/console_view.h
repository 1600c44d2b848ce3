#pragma once
// The operator window seen from a terminal: the window core tells this view
// what its rows show, and the view turns it into the lines of a ConsoleReport.
// Everything else a window would show (captions, buttons, counters) has no
// place on a terminal and is dropped.
#include "app/window_view.h"
#include "cli/console_report.h"
#include "platform/clock.h"

#include <functional>
#include <string>
#include <vector>

namespace qv {

class ConsoleView final : public WindowView {
public:
    // `onClose` runs when the window goes away; it ends the message loop.
    ConsoleView(ConsoleReport& report, const Clock& clock, std::function<void()> onClose);

    // The port each row shows, in row order; empty for a row without one.
    std::vector<std::string> rowPorts() const;
    bool closed() const { return closed_; }

    void createRows(int count) override;
    void setRowLabel(int, const std::string&) override {}
    void setPortItems(int row, const std::vector<std::string>& items) override;
    void setPortSelection(int row, int item, const std::string& text) override;
    void setPortBoxEnabled(int, bool) override {}
    void setProgressRange(int row, int maximum) override;
    void setProgressPosition(int row, int position) override;
    void setProgressColor(int, RowColor) override {}
    void setRowStatus(int row, const std::string& text) override;
    void downloadStarted(int row, const std::string& csn, int packets) override;
    void setControlText(int, const std::string&) override {}
    void setControlEnabled(int, bool) override {}
    void setEraseChecked(bool) override {}
    void showMessageBox(const std::string& text) override;
    void closeWindow() override;
    void channelEnded(int row, int portNumber, const std::string& csn, bool ok, const std::string& detail) override;

private:
    struct Row {
        std::string port;
        int maximum = 100;
        int position = 0;
    };
    Row* row(int index);

    ConsoleReport& report_;
    const Clock& clock_;
    std::function<void()> onClose_;
    std::vector<Row> rows_;
    bool closed_ = false;
};

}  // namespace qv
