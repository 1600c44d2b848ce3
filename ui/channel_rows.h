#pragma once
// The channel rows as the window core keeps them: per row a label, a port box
// (its list, selection and text), a progress bar and a status text. Every
// change is made here and passed on to the view, so the core never reads a
// widget.
#include "app/window_view.h"
#include "ports/port_rows.h"

#include <set>
#include <string>
#include <vector>

namespace qv {

struct ChannelRow {
    std::string label;
    std::vector<std::string> portItems;  // "USB", then port names
    int portSelection = -1;              // selected item; -1: none
    std::string portText;                // what the box shows
    bool portBoxEnabled = true;
    int progressMaximum = 100;
    int progressPosition = 0;
    RowColor progressColor = kProgressColor;
    std::string statusText;    // as shown, after the bound port
    std::string boundPort;     // a "USB" row's port of the moment; empty: none
    std::string failure;       // the failure shown, until an attempt follows it
    std::string lastResult;    // shown beside the attempt after a failure
    bool midDownload = false;  // a chip's download under way
};

class ChannelRows : public PortRows {
public:
    explicit ChannelRows(WindowView& view) : view_(view) {}

    // Creates `count` rows: label "#1", "#2", ... (socket numbers that cannot
    // be taken for port names), an empty port box, an empty bar and UI text
    // 10 ("Ready"). Only once.
    void build(int count);
    int count() const override { return static_cast<int>(rows_.size()); }
    bool isRow(int row) const { return row >= 0 && row < count(); }
    // Row `row`; throws std::out_of_range for a row that does not exist.
    const ChannelRow& row(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

    // Port boxes. fillPortBox lists "USB" then `ports` in order and empties
    // the selection and the text.
    void fillPortBox(int row, const PortNameSet& ports) override;
    // Selects item `item` (its text becomes the box's text); -1 clears the
    // selection and the text. An item out of the list clears it too.
    void selectPortItem(int row, int item) override;
    // Gives row r the r-th port of `ports` (item r + 1, after "USB"), for the
    // first min(count, ports) rows; later rows keep empty boxes. Returns how
    // many rows were given a port.
    int assignPortsInOrder(int count, const PortNameSet& ports) override;
    // Text typed into the box's edit field: not a selection.
    void setPortText(int row, const std::string& text);
    bool hasSelection(int row) const override;
    // Whether the row's selection is the "USB" choice.
    bool choosesUsb(int row) const override;
    std::string rowPortText(int row) const override;
    // The number after the first "com" of the lower-cased text, else from its
    // third character on; 0 without digits ("USB" gives 0).
    int rowPortNumber(int row) const override;
    void setPortBoxesEnabled(bool enabled);

    // Display.
    void resetRowProgress(int row, int range);  // range taken as unsigned 16-bit
    void setRowProgressPosition(int row, int position);
    void stepRowProgress(int row);
    // A row whose box keeps "USB" shows the port it is bound to before each
    // status text set from now on ("COM9: Downloading"); the text shown now
    // stays, as it tells of the port before.
    void setBoundPort(int row, const std::string& port) override;
    void setRowStatus(int row, const std::string& text) override;
    void setRowColor(int row, RowColor color);
    // A chip's download began: kProgressColor, the status text, and the bar
    // empty with `packets` steps. A failure the row showed stays in sight
    // beside it as the row's last result, until this download ends.
    void showDownloadStarted(int row, const std::string& text, int packets);
    // An ended download's colour and status text.
    void showRowResult(int row, const std::string& text, RowColor color);
    // Every port box enabled, every status UI text 10, no port bound.
    void resetRowsToReady();
    // As resetRowsToReady, but a row cut in the middle of a download says
    // so, in kStoppedColor.
    void stopRows();

    // Checks before a batch; each throws std::runtime_error with its UI text.
    // No two rows with a selection name the same COM port (UI text 20).
    void checkPortConflicts() const;
    // True for a USB batch; UI text 22 when USB and COM choices are mixed.
    // Logs "current choose:%s\n" for every chosen row.
    bool checkPortKinds() const;

private:
    void setLastResult(int row, const std::string& text);

    WindowView& view_;
    std::vector<ChannelRow> rows_;
};

}  // namespace qv
