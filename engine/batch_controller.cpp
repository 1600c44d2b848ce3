// Starting and stopping a batch, and the transitions of a channel within it:
// (re)starting its sync phase, success, failure and, in command-line mode,
// its end.
#include "app/operator_window.h"

#include "platform/format_text.h"
#include "serial/port_table.h"
#include "text/ui_text.h"
#include "ui/image_selection.h"

#include <stdexcept>

namespace qv {

// Acts as a toggle. During a download it cancels: open attempts end as Stopped, timers are killed,
// every port is closed, each channel is set back to awaiting its handshake and the rows read ready
// again. Otherwise it starts a batch.
void OperatorWindow::onStartStop() {
    if (downloading) {
        logLine("取消下载");
        endOpenAttempts(DownloadResult::Stopped, FailureCode::Stopped, "取消下载");
        downloading = false;
        setControlsDownloading(false);
        loop.killTimer(kStationFiguresTimer);
        killChannelTimers();
        for (const auto& record : registry.records) {
            record->port.close();
            record->awaitingHandshake = true;
        }
        rows.resetRowsToReady();
        return;
    }
    try {
        checkImagePath(imagePathText);
        if (commandLineMode) {
            logLine("download start!");
            prepareBatch(true);
        } else {
            if (config.allowChooseFile) {
                // A settings save that fails does not stop the start; the operator is only told.
                if (const ProfileWriteResult saved = saveShownConfig(); !saved) {
                    noticeSettingsUnsaved(saved.reason);
                }
            }
            prepareBatch(false);
        }
    } catch (const std::exception& failure) {
        // An exception whose text is empty is reported as "Unknown exception". The text is kept in
        // startFailure.
        const std::string text = *failure.what() != '\0' ? failure.what() : "Unknown exception";
        startFailure = text;
        // The command-line failure is logged with the first flag set, the interactive one with the
        // second, and only the interactive run resets its rows.
        if (commandLineMode) {
            logLine("(on download,command type)\t" + text, true, false);
        } else {
            logLine("(on download,not command type)\t" + text, false, true);
            rows.resetRowsToReady();
        }
    }
}

// Every row's progress goes back to 0. With no row chosen it throws the no-device text, which
// onStartStop reports. The controls switch and the downloading flag is set only after the ports
// are opened, so a throw before that leaves the window idle.
void OperatorWindow::prepareBatch(bool commandLine) {
    bool anyChosen = false;
    for (int i = 0; i < rows.count(); ++i) {
        rows.setRowProgressPosition(i, 0);
        anyChosen = anyChosen || rows.hasSelection(i);
    }
    if (!anyChosen) {
        throw std::runtime_error(uiText(kTextNoDeviceChosen));
    }
    rows.checkPortConflicts();
    // usbMode comes from the kinds of the chosen ports and decides later, in shakeChannel, between
    // restarting sync and closing the port.
    usbMode = rows.checkPortKinds();
    killStaleBatchTimers();
    registry.reset(channelCount, config.baud_is_2m);
    imagePath = imagePathText;
    checkImagePath(imagePath);
    engine.imagePath = imagePath;
    engine.window = &loop;
    extraFileList.loadExtraFiles(iniPath, imagePath);
    openChannelPorts(commandLine);
    setControlsDownloading(true);
    downloading = true;
    if (!commandLineMode) {
        // Chips per hour fall while no chip ends: the line is kept current.
        loop.setTimer(kStationFiguresTimer, kStationFiguresPeriodMs);
    }
}

// Covers every timer kind under every possible port number, since the last batch's ports need not
// match this one's.
void OperatorWindow::killStaleBatchTimers() {
    // A timer left by the last batch (a pause before the next chip, a delayed
    // send, a USB port search) must not act on the new batch's channels.
    for (int n = kMinPortNumber; n <= kMaxPortNumber; ++n) {
        for (int base : {kSyncTimerBase, kReplyWatchdogTimerBase, kGapTimerBase, kPortGoneTimerBase,
                         kReenumerateTimerBase, kDelayedSendTimerBase}) {
            loop.killTimer(base + n);
        }
    }
}

void OperatorWindow::setControlsDownloading(bool running) {
    view.setControlEnabled(kImagePathText, !running);
    // Browse stays disabled while running and whenever the settings do not allow choosing a file.
    view.setControlEnabled(kBrowseButton, !running && config.allowChooseFile);
    view.setControlText(kStartStopButton, uiText(running ? kTextStop : kTextStart));
    rows.setPortBoxesEnabled(!running);
}

void OperatorWindow::startSyncPhase(int portNumber) {
    SerialEx& record = registry.findByPort(portNumber);
    logLine("shake");
    // In one-chip mode the attempt opens before any chip answers, so a channel whose chip never
    // comes still gets a record.
    if (endsAfterOneChip()) {
        beginAttempt(record);  // the channel's one attempt: a chip or not
    }
    record.awaitingHandshake = true;
    record.active = true;
    loop.setTimer(kSyncTimerBase + portNumber, kSyncPeriodMs);
}

void OperatorWindow::shakeChannel(int portNumber, bool reenumerate) {
    try {
        SerialEx& record = registry.findByPort(portNumber);
        if (endsAfterOneChip()) {
            beginAttempt(record);
        }
        // A serial channel restarts sync on the port it already has open.
        if (!usbMode) {
            startSyncPhase(portNumber);
            return;
        }
        logLine("关闭当前设备");
        record.port.close();
        // A USB channel closes its port and waits. Re-enumeration arms the reenumerate timer with
        // its first period; otherwise it arms the port-gone timer.
        loop.setTimer((reenumerate ? kReenumerateTimerBase : kPortGoneTimerBase) + portNumber,
                      reenumerate ? kReenumerateFirstPeriodMs : kPortGonePeriodMs);
    } catch (const std::exception&) {
        logLine("shake error");
    }
}

void OperatorWindow::succeedChannel(SerialEx& record, int row, int portNumber) {
    // Anything the chip still sends before the next identity is only logged.
    record.state = kStateIdle;
    ++successCount;
    showCounters();
    rows.showRowResult(row, uiText(kTextSuccess), kSuccessColor);
    logLine("下载耗时:" + std::to_string(tickCount64() - record.downloadStartTick) + "ms");
    // The chip's csn is kept as the last one downloaded on this record.
    record.lastCsn = record.csn;
    // The attempt is recorded before endChannel closes the port and marks the channel finished.
    endAttempt(record, portNumber, DownloadResult::Success, FailureCode::None, uiText(kTextSuccess));
    if (endsAfterOneChip()) {
        endChannel(portNumber, uiText(kTextSuccess), true);
        return;
    }
    const int gap = downloadGapMs();
    logLine(formatText("two download gap time(ms):%d", gap));
    loop.setTimer(kGapTimerBase + portNumber, static_cast<std::uint32_t>(gap));
}

void OperatorWindow::failChannel(SerialEx& record, int portNumber, const std::string& message, FailureCode code) {
    // The record names the step from the state the failure found.
    endAttempt(record, portNumber, DownloadResult::Failed, code, uiText(kTextFailed) + ": " + message);
    record.state = kStateIdle;
    // A frame still waiting for its delayed send belongs to the ended download.
    loop.killTimer(kDelayedSendTimerBase + portNumber);
    if (endsAfterOneChip()) {
        endChannel(portNumber, message, false);
        return;
    }
    rows.setRowColor(record.channelIndex, kFailColor);
    rows.setRowStatus(record.channelIndex, uiText(kTextFailed) + ": " + message);
    shakeChannel(portNumber, true);
}

// The row passed in is used only when no record holds the port; then csn stays empty. A negative
// row tells the view nothing.
void OperatorWindow::endChannel(int portNumber, const std::string& detail, bool ok, int row) {
    logLine(formatText("com[%d]%s:%s!", portNumber, ok ? "download success" : "download fail", detail.c_str()));
    std::string csn;
    try {
        SerialEx& record = registry.findByPort(portNumber);
        row = record.channelIndex;
        csn = record.csn;
        record.port.close();
        record.finished = true;
    } catch (const std::exception&) {
        // Already closed: nothing to end.
    }
    if (row >= 0) {
        view.channelEnded(row, portNumber, csn, ok, detail);
    }
    // The log is flushed at each channel's end, not only at the batch's end.
    flushDownloadLog();
    int finishedCount = 0;
    for (const auto& record : registry.records) {
        finishedCount += record->finished ? 1 : 0;
    }
    // Once the finished records reach the channel count, the end line is logged with the first
    // flag set.
    if (finishedCount >= channelCount) {
        logLine("download end!", true, false);
    }
}

}  // namespace qv
