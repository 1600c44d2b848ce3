/*
 * Keeps each channel row's state in rows_ and passes every change straight on to the WindowView,
 * so the view is only written, never read back. build must run first: the public per-row methods
 * check the row index and do nothing, or give an empty or false answer, for a row that does not
 * exist. A chip's download runs through showDownloadStarted, then stepped or set progress, then
 * showRowResult, while resetRowsToReady and stopRows end a batch. The failure and midDownload
 * fields carry what one of these calls needs from the call before it.
 */
#include "ui/channel_rows.h"

#include "log/download_log.h"
#include "text/ui_text.h"
#include "text/window_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace qv {

namespace {

// Each character goes to std::tolower as unsigned char, since a negative char value there is
// undefined; only ASCII letters change.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Decimal digits from `from` up to the first other character; 0 without any.
int leadingNumber(const std::string& text, std::size_t from) {
    long long value = 0;
    // Example: for "com12x" read from index 3, value goes 1, then 12, and the loop stops at 'x'.
    for (std::size_t i = from; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1'000'000'000) {
            break;  // far beyond any port number; keep it from overflowing
        }
    }
    return static_cast<int>(value);
}

}  // namespace

void ChannelRows::build(int count) {
    // A second call, or a count of zero or below, leaves the rows as they are.
    if (!rows_.empty() || count <= 0) {
        return;
    }
    // The new rows keep ChannelRow's defaults (an empty port list, maximum 100), and the loop
    // pushes those defaults to the view.
    rows_.resize(static_cast<std::size_t>(count));
    view_.createRows(count);
    for (int i = 0; i < count; ++i) {
        ChannelRow& r = rows_[static_cast<std::size_t>(i)];
        r.label = windowTextFormat(WindowText::RowLabel, i + 1);
        r.statusText = uiText(kTextReady);
        view_.setRowLabel(i, r.label);
        view_.setPortItems(i, r.portItems);
        view_.setProgressRange(i, r.progressMaximum);
        view_.setProgressPosition(i, 0);
        view_.setRowStatus(i, r.statusText);
    }
}

void ChannelRows::fillPortBox(int row, const PortNameSet& ports) {
    if (!isRow(row)) {
        return;
    }
    ChannelRow& r = rows_[static_cast<std::size_t>(row)];
    // The list is rebuilt with kUsbChoice as item 0, so port k of `ports` becomes item k + 1. The
    // old selection is cleared because its index would now point at another item.
    r.portItems.assign(1, kUsbChoice);
    r.portItems.insert(r.portItems.end(), ports.begin(), ports.end());
    r.portSelection = -1;
    r.portText.clear();
    view_.setPortItems(row, r.portItems);
    view_.setPortSelection(row, -1, r.portText);
}

int ChannelRows::assignPortsInOrder(int count, const PortNameSet& ports) {
    // Example: count 4 with 2 ports gives 2, so rows 0 and 1 select items 1 and 2. A negative
    // count gives 0.
    const int assigned = std::max(0, std::min(count, static_cast<int>(ports.size())));
    for (int r = 0; r < assigned; ++r) {
        fillPortBox(r, ports);
        selectPortItem(r, r + 1);
    }
    return assigned;
}

void ChannelRows::selectPortItem(int row, int item) {
    if (!isRow(row)) {
        return;
    }
    ChannelRow& r = rows_[static_cast<std::size_t>(row)];
    // Any index outside the list, -1 included, clears both the selection and the text.
    if (item >= 0 && item < static_cast<int>(r.portItems.size())) {
        r.portSelection = item;
        r.portText = r.portItems[static_cast<std::size_t>(item)];
    } else {
        r.portSelection = -1;
        r.portText.clear();
    }
    view_.setPortSelection(row, r.portSelection, r.portText);
}

void ChannelRows::setPortText(int row, const std::string& text) {
    if (!isRow(row)) {
        return;
    }
    ChannelRow& r = rows_[static_cast<std::size_t>(row)];
    // Typed text counts as no selection, so hasSelection, choosesUsb and both batch checks pass
    // over this row.
    r.portSelection = -1;
    r.portText = text;
    view_.setPortSelection(row, -1, r.portText);
}

bool ChannelRows::hasSelection(int row) const {
    return isRow(row) && rows_[static_cast<std::size_t>(row)].portSelection >= 0;
}

bool ChannelRows::choosesUsb(int row) const { return hasSelection(row) && lowerCase(rowPortText(row)) == "usb"; }

std::string ChannelRows::rowPortText(int row) const {
    return isRow(row) ? rows_[static_cast<std::size_t>(row)].portText : std::string();
}

int ChannelRows::rowPortNumber(int row) const {
    const std::string text = lowerCase(rowPortText(row));
    const std::size_t com = text.find("com");
    // Example: "COM12" lowers to "com12", "com" is found at 0, and digits read from index 3 give
    // 12. "USB" has no "com", and reading from index 2 meets 'b', giving 0.
    return leadingNumber(text, com != std::string::npos ? com + 3 : 2);
}

void ChannelRows::setPortBoxesEnabled(bool enabled) {
    for (int i = 0; i < count(); ++i) {
        rows_[static_cast<std::size_t>(i)].portBoxEnabled = enabled;
        view_.setPortBoxEnabled(i, enabled);
    }
}

void ChannelRows::resetRowProgress(int row, int range) {
    if (!isRow(row)) {
        return;
    }
    ChannelRow& r = rows_[static_cast<std::size_t>(row)];
    // Example: a range of 70000 becomes 4464. Because of this cast the maximum is never negative,
    // so the std::clamp range below always holds.
    r.progressMaximum = static_cast<std::uint16_t>(range);
    r.progressPosition = 0;
    view_.setProgressRange(row, r.progressMaximum);
    view_.setProgressPosition(row, 0);
}

void ChannelRows::setRowProgressPosition(int row, int position) {
    if (!isRow(row)) {
        return;
    }
    ChannelRow& r = rows_[static_cast<std::size_t>(row)];
    r.progressPosition = std::clamp(position, 0, r.progressMaximum);
    view_.setProgressPosition(row, r.progressPosition);
}

void ChannelRows::stepRowProgress(int row) {
    if (!isRow(row)) {
        return;
    }
    ChannelRow& r = rows_[static_cast<std::size_t>(row)];
    // Past its end a stepped bar starts again from the beginning.
    int next = r.progressPosition + 1;
    if (next > r.progressMaximum) {
        // Example: with maximum 10, position 10 steps to 11 and wraps to 1. With maximum 0 it
        // stays at 0.
        next = r.progressMaximum > 0 ? next - r.progressMaximum : 0;
    }
    r.progressPosition = next;
    view_.setProgressPosition(row, r.progressPosition);
}

void ChannelRows::setBoundPort(int row, const std::string& port) {
    if (isRow(row)) {
        rows_[static_cast<std::size_t>(row)].boundPort = port;
    }
}

void ChannelRows::setRowStatus(int row, const std::string& text) {
    if (!isRow(row)) {
        return;
    }
    ChannelRow& r = rows_[static_cast<std::size_t>(row)];
    const std::string shown = operatorRowText(text);
    // The text is put into the operator's language before the bound port is prefixed, so
    // statusText is exactly what the view shows.
    r.statusText = r.boundPort.empty() ? shown : r.boundPort + ": " + shown;
    view_.setRowStatus(row, r.statusText);
}

void ChannelRows::setRowColor(int row, RowColor color) {
    if (!isRow(row)) {
        return;
    }
    rows_[static_cast<std::size_t>(row)].progressColor = color;
    view_.setProgressColor(row, color);
}

void ChannelRows::showDownloadStarted(int row, const std::string& text, int packets) {
    if (!isRow(row)) {
        return;
    }
    ChannelRow& r = rows_[static_cast<std::size_t>(row)];
    // The last result is built from the old failure before that failure is cleared. When there was
    // no failure it is empty, and the view is told an empty last result.
    const std::string last =
        r.failure.empty() ? std::string() : windowTextFormat(WindowText::LastResult, r.failure.c_str());
    r.failure.clear();
    r.midDownload = true;
    setRowColor(row, kProgressColor);
    setRowStatus(row, text);
    setLastResult(row, last);
    resetRowProgress(row, packets);
}

void ChannelRows::showRowResult(int row, const std::string& text, RowColor color) {
    if (!isRow(row)) {
        return;
    }
    ChannelRow& r = rows_[static_cast<std::size_t>(row)];
    // Only a kFailColor result is remembered as a failure. Any other colour clears it, so the next
    // attempt shows no last result beside it.
    r.failure = color == kFailColor ? operatorRowText(text) : std::string();
    r.midDownload = false;
    setRowColor(row, color);
    setRowStatus(row, text);
    setLastResult(row, {});
}

void ChannelRows::setLastResult(int row, const std::string& text) {
    // Indexes without a check, so callers must pass an existing row. The view is called only when
    // the text changes, so repeated clears cost nothing.
    ChannelRow& r = rows_[static_cast<std::size_t>(row)];
    if (r.lastResult != text) {
        r.lastResult = text;
        view_.setRowLastResult(row, text);
    }
}

void ChannelRows::resetRowsToReady() {
    const std::string ready = uiText(kTextReady);
    for (int i = 0; i < count(); ++i) {
        ChannelRow& r = rows_[static_cast<std::size_t>(i)];
        r.portBoxEnabled = true;
        // The bound port is cleared before the status is set, so "Ready" shows without a port
        // prefix. Colour and progress are left as they were.
        r.boundPort.clear();
        r.failure.clear();
        r.midDownload = false;
        view_.setPortBoxEnabled(i, true);
        setRowStatus(i, ready);
        setLastResult(i, {});
    }
}

void ChannelRows::stopRows() {
    // Rows still mid-download are gathered before resetRowsToReady, because that call clears
    // midDownload. showRowResult with kStoppedColor then leaves their failure empty.
    std::vector<int> cut;
    for (int i = 0; i < count(); ++i) {
        if (rows_[static_cast<std::size_t>(i)].midDownload) {
            cut.push_back(i);
        }
    }
    resetRowsToReady();
    // Half-written chips must not read "Ready".
    for (int i : cut) {
        showRowResult(i, windowText(WindowText::Stopped), kStoppedColor);
    }
}

void ChannelRows::checkPortConflicts() const {
    // Only rows with a selection whose text contains "com" take part. Names are compared exactly
    // as listed, and the first repeat throws.
    std::set<std::string> names;
    for (int i = 0; i < count(); ++i) {
        if (!hasSelection(i)) {
            continue;
        }
        const std::string text = rowPortText(i);
        if (lowerCase(text).find("com") == std::string::npos) {
            continue;
        }
        if (!names.insert(text).second) {
            throw std::runtime_error(uiText(kTextPortConflict));
        }
    }
}

bool ChannelRows::checkPortKinds() const {
    // The first row with a selection decides the batch kind. With no selection at all the result
    // is false and nothing is logged. Example: if the first choice is "USB" and a later row chose
    // "COM3", UI text 22 is thrown.
    int first = 0;
    while (first < count() && !hasSelection(first)) {
        ++first;
    }
    if (first == count()) {
        return false;
    }
    const bool usbBatch = lowerCase(rowPortText(first)) == "usb";
    for (int i = first; i < count(); ++i) {
        if (!hasSelection(i)) {
            continue;
        }
        const std::string text = lowerCase(rowPortText(i));
        logRaw("current choose:%s\n", text.c_str());
        if (text.find(usbBatch ? "usb" : "com") == std::string::npos) {
            throw std::runtime_error(uiText(kTextMixedKinds));
        }
    }
    return usbBatch;
}

}  // namespace qv
