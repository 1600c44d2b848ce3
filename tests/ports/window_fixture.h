/*
 * Shared setup for operator-window tests. SetUp runs the window on a virtual tick clock and writes
 * a 2048-byte image file. The helpers fill channel rows, start a run, pass device-change events to
 * the window's ports, and read back a row's batch record, the view's row and the download log.
 * TearDown undoes SetUp in reverse: the window goes first, then the tick clock is cleared.
 */
#pragma once
// The operator window's core on a virtual clock, in the port-table fixture's
// program directory, with its download log there.
#include "port_table_fixture.h"

#include "app/operator_window.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "ports/device_change.h"
#include "support/headless_view.h"
#include "text/ui_text.h"

#include <functional>
#include <string>
#include <vector>

namespace qv::test {

// Id pairs as text, in the form writeUsbFile takes.
constexpr const char* kUart = "0403:6001";
constexpr const char* kChip = "7c5a:6001";

class WindowFixture : public PortTableFixture {
protected:
    void SetUp() override {
        PortTableFixture::SetUp();
        // Tests match the non-Chinese UI texts.
        useChinese = false;
        setTickClock(&clock);
        window = std::make_unique<OperatorWindow>(loop, view);
        window->setProgramDirectory(root());
        // The log is opened under root(), so logText reads root()/log/download.log.
        window->downloadLog.openDownloadLog(root());
        imagePath = root() + "image.bin";
        writeFile(imagePath, std::string(2048, 'x'));
    }
    void TearDown() override {
        window.reset();
        setTickClock(nullptr);
        PortTableFixture::TearDown();
    }

    // Rows showing "USB" then `ports`, row r choosing choices[r] (empty: none).
    void buildRows(const std::vector<std::string>& choices, const PortNameSet& ports) {
        // Port-box item 0 is "USB" and ports follow from item 1 in set order. For example, with
        // ports {COM1, COM3}, choosing "COM3" selects item 2.
        window->buildChannelRows(static_cast<int>(choices.size()));
        for (int r = 0; r < static_cast<int>(choices.size()); ++r) {
            window->rows.fillPortBox(r, ports);
            // An empty choice leaves the row with no selection.
            if (choices[r].empty()) continue;
            int item = 0;
            if (choices[r] != "USB") item = 1 + static_cast<int>(std::distance(ports.begin(), ports.find(choices[r])));
            window->onPortSelected(r, item);
        }
    }
    void start() {
        // The image is set just before onStartStop, so the start uses it.
        window->setImage(imagePath);
        window->onStartStop();
    }
    void deviceChange(WParam event) { window->ports.onDeviceChange(event); }

    const SerialEx& record(int row) { return window->batch.channel(row); }
    const HeadlessView::Row& shownRow(int row) { return view.rows.at(static_cast<std::size_t>(row)); }
    std::string logText() { return readFile(root() + "log/download.log"); }
    bool logHas(const std::string& text) { return logText().find(text) != std::string::npos; }
    int logCount(const std::string& text) {
        const std::string log = logText();
        int count = 0;
        // Each search resumes after the previous match, so matches never overlap; for example,
        // "aa" counts once in "aaa".
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
        return count;
    }

    VirtualClock clock;
    // The loop is built from the clock, so the clock must be declared first.
    MessageLoop loop{clock};
    HeadlessView view{&loop};
    std::unique_ptr<OperatorWindow> window;
    std::string imagePath;
};

}  // namespace qv::test
