/*
 * Keeps, per row, the port text and the progress range and position the window core sets, and
 * forwards progress, status, download starts and channel ends to the ConsoleReport, stamped with
 * the clock's time. Progress and status changes also ask the report to redraw if one is due. The
 * row-backed setters ignore indices outside the rows, and closing runs onClose at most once.
 */
#include "cli/console_view.h"

#include <cstdio>

namespace qv {

ConsoleView::ConsoleView(ConsoleReport& report, const Clock& clock, std::function<void()> onClose)
    : report_(report), clock_(clock), onClose_(std::move(onClose)) {}

ConsoleView::Row* ConsoleView::row(int index) {
    // Negative or past-the-end indices give null, so setters skip rows that createRows never made.
    if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) return nullptr;
    return &rows_[static_cast<std::size_t>(index)];
}

std::vector<std::string> ConsoleView::rowPorts() const {
    std::vector<std::string> ports;
    for (const Row& r : rows_) ports.push_back(r.port);
    return ports;
}

void ConsoleView::createRows(int count) { rows_.resize(count > 0 ? static_cast<std::size_t>(count) : 0); }

void ConsoleView::setPortItems(int index, const std::vector<std::string>&) {
    if (Row* r = row(index)) r->port.clear();
}

void ConsoleView::setPortSelection(int index, int item, const std::string& text) {
    // A negative item means no selection, so the row then shows no port.
    if (Row* r = row(index)) r->port = item >= 0 ? text : std::string();
}

void ConsoleView::setProgressRange(int index, int maximum) {
    if (Row* r = row(index)) {
        r->maximum = maximum;
        // The report always gets both values: a new maximum of 200 with position 40 reports 40 of
        // 200.
        report_.progress(index, r->position, r->maximum);
        report_.redrawIfDue(clock_.nowMs());
    }
}

void ConsoleView::setProgressPosition(int index, int position) {
    if (Row* r = row(index)) {
        r->position = position;
        report_.progress(index, r->position, r->maximum);
        report_.redrawIfDue(clock_.nowMs());
    }
}

void ConsoleView::downloadStarted(int index, const std::string&, int) {
    report_.downloadStarted(index, {}, clock_.nowMs());
}

void ConsoleView::setRowStatus(int index, const std::string& text) {
    report_.status(index, text);
    report_.redrawIfDue(clock_.nowMs());
}

void ConsoleView::showMessageBox(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

void ConsoleView::closeWindow() {
    // Even when the core closes twice, onClose runs only the first time.
    if (closed_) return;
    closed_ = true;
    if (onClose_) onClose_();
}

void ConsoleView::channelEnded(int index, int portNumber, const std::string& csn, bool ok, const std::string& detail) {
    // Port number 3 becomes "COM3"; zero or a negative number gives an empty port.
    const std::string port = portNumber > 0 ? "COM" + std::to_string(portNumber) : std::string();
    report_.channelEnded(index, port, csn, ok, detail, clock_.nowMs());
}

}  // namespace qv
