/*
 * Records every call a WindowView receives in public fields that tests inspect. Row calls go
 * through rowAt, which gives null for an index outside rows, so calls for rows never created are
 * dropped and createRows must come first. Control texts and enabled states live in maps keyed by
 * control id. closeWindow also asks the optional message loop to quit.
 */
#include "support/headless_view.h"

#include "platform/message_loop.h"

namespace qv {

HeadlessView::Row* HeadlessView::rowAt(int row) {
    // Negative indexes and indexes at or past the row count are rejected here, for every row
    // setter.
    if (row < 0 || row >= static_cast<int>(rows.size())) {
        return nullptr;
    }
    return &rows[static_cast<std::size_t>(row)];
}

// A negative count gives no rows; each call replaces all rows with defaults, losing their status
// history and counters.
void HeadlessView::createRows(int count) { rows.assign(count > 0 ? static_cast<std::size_t>(count) : 0, Row{}); }

void HeadlessView::setRowLabel(int row, const std::string& text) {
    if (Row* r = rowAt(row)) {
        r->label = text;
    }
}

void HeadlessView::setPortItems(int row, const std::vector<std::string>& items) {
    if (Row* r = rowAt(row)) {
        r->portItems = items;
        // New items reset the selection to -1 and empty text, so an index into the old list is
        // never kept.
        r->portSelection = -1;
        r->portText.clear();
    }
}

void HeadlessView::setPortSelection(int row, int item, const std::string& text) {
    if (Row* r = rowAt(row)) {
        r->portSelection = item;
        r->portText = text;
    }
}

void HeadlessView::setPortBoxEnabled(int row, bool enabled) {
    if (Row* r = rowAt(row)) {
        r->portBoxEnabled = enabled;
    }
}

void HeadlessView::setProgressRange(int row, int maximum) {
    if (Row* r = rowAt(row)) {
        r->progressMaximum = maximum;
    }
}

void HeadlessView::setProgressPosition(int row, int position) {
    if (Row* r = rowAt(row)) {
        r->progressPosition = position;
    }
}

void HeadlessView::setProgressColor(int row, RowColor color) {
    if (Row* r = rowAt(row)) {
        r->progressColor = color;
    }
}

void HeadlessView::setRowStatus(int row, const std::string& text) {
    if (Row* r = rowAt(row)) {
        r->status = text;
        // Every call appends, even for a repeated text, so tests can check the exact order of
        // statuses.
        r->statusHistory.push_back(text);
    }
}

void HeadlessView::setRowLastResult(int row, const std::string& text) {
    if (Row* r = rowAt(row)) {
        r->lastResult = text;
    }
}

void HeadlessView::downloadStarted(int row, const std::string& csn, int packets) {
    if (Row* r = rowAt(row)) {
        // Each start is counted, but only the last start's CSN and packet count are kept.
        ++r->downloadsStarted;
        r->startedCsn = csn;
        r->startedPackets = packets;
    }
}

void HeadlessView::progress(int row, int steps) {
    if (Row* r = rowAt(row)) {
        // Steps accumulate over calls rather than replacing the previous value.
        r->progressSteps += steps;
    }
}

void HeadlessView::setControlText(int controlId, const std::string& text) { controlTexts[controlId] = text; }

void HeadlessView::setControlEnabled(int controlId, bool enabled) { controlEnabledStates[controlId] = enabled; }

void HeadlessView::closeWindow() {
    closed = true;
    // Without a loop, only the closed flag changes.
    if (loop_ != nullptr) {
        loop_->quit();
    }
}

std::string HeadlessView::controlText(int controlId) const {
    const auto found = controlTexts.find(controlId);
    // A control never given a text reads as empty.
    return found != controlTexts.end() ? found->second : std::string();
}

bool HeadlessView::controlEnabled(int controlId) const {
    const auto found = controlEnabledStates.find(controlId);
    // A control never set counts as enabled.
    return found == controlEnabledStates.end() || found->second;
}

void HeadlessView::setRowToolTip(int row, const std::string& text) {
    if (Row* r = rowAt(row)) {
        r->toolTip = text;
    }
}

void HeadlessView::setRowMarked(int row, bool marked) {
    if (Row* r = rowAt(row)) {
        r->marked = marked;
    }
}

}  // namespace qv
