// Start and Stop: the operator's button (or the command line's start) turned
// into batch operations.
#include "app/operator_window.h"

#include "text/ui_text.h"
#include "ui/image_selection.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qv {

void OperatorWindow::onStartStop() {
    if (batch.downloading()) {
        logLine("取消下载");
        stopBatch("取消下载");
        return;
    }
    try {
        checkImagePath(imagePathText_);
        if (runMode_.commandLine) {
            logLine("download start!");
            prepareBatch(true);
        } else {
            if (config.allowChooseFile) {
                if (const ProfileWriteResult saved = saveShownConfig(); !saved) {
                    noticeSettingsUnsaved(saved.reason);
                }
            }
            prepareBatch(false);
        }
    } catch (const std::exception& failure) {
        const std::string text = *failure.what() != '\0' ? failure.what() : "Unknown exception";
        startFailure = text;
        if (runMode_.commandLine) {
            logLine("(on download,command type)\t" + text, true, false);
        } else {
            // The box tells the operator why; the log keeps its prefix.
            logLine("(on download,not command type)\t" + text);
            showMessageBox(text);
            rows.resetRowsToReady();
        }
    }
}

void OperatorWindow::stopBatch(const std::string& reason) {
    loop.killTimer(kStationFiguresTimer);
    loop.killTimer(kRunLimitTimer);
    if (runMode_.commandLine) {
        // The run's end line stays the last line of its log: the channel
        // timers are not killed one by one (and logged) but refused by
        // onTimer once the window has closed.
        batch.endRun(reason);
        return;
    }
    // Open attempts are recorded as stopped, then every channel timer is
    // killed and every port closed.
    batch.stop(reason);
    ports.endBatch();
    failedRecords.clear();
    setControlsDownloading(false);
    rows.stopRows();
}

void OperatorWindow::prepareBatch(bool commandLine) {
    std::vector<bool> chosen;
    for (int i = 0; i < rows.count(); ++i) {
        rows.setRowProgressPosition(i, 0);
        chosen.push_back(rows.hasSelection(i));
    }
    if (std::find(chosen.begin(), chosen.end(), true) == chosen.end()) {
        throw std::runtime_error(uiText(kTextNoDeviceChosen));
    }
    rows.checkPortConflicts();
    RunMode mode = runMode_;
    mode.usb = rows.checkPortKinds();
    checkImagePath(imagePathText_);
    batch.prepare(mode, imagePathText_, iniPath, std::move(chosen));
    ports.beginBatch();
    ports.openChannelPorts(commandLine);
    setControlsDownloading(true);
    batch.markRunning();
    if (!runMode_.commandLine) {
        // Chips per hour fall while no chip ends: the line is kept current.
        loop.setTimer(kStationFiguresTimer, kStationFiguresPeriodMs);
    }
}

void OperatorWindow::setControlsDownloading(bool running) {
    view.setControlEnabled(kImagePathText, !running);
    view.setControlEnabled(kBrowseButton, !running && config.allowChooseFile);
    view.setControlText(kStartStopButton, uiText(running ? kTextStop : kTextStart));
    rows.setPortBoxesEnabled(!running);
}

}  // namespace qv
