#include "app/operator_window.h"

#include "image/checksums.h"
#include "platform/format_text.h"
#include "platform/window_messages.h"
#include "serial/received_chunk.h"
#include "serial/serial_trace.h"
#include "text/notice_text.h"
#include "text/ui_text.h"
#include "text/window_text.h"
#include "ui/image_selection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace qv {

namespace {

std::string settingsUnsavedText(const std::string& reason) {
    return windowTextFormat(WindowText::SettingsUnsaved, settingsReasonText(reason).c_str());
}

}  // namespace

OperatorWindow::OperatorWindow(MessageLoop& messageLoop, WindowView& windowView)
    : loop(messageLoop),
      view(windowView),
      logWriter(*this),
      rows(windowView),
      batch(messageLoop, config, *this),
      ports(messageLoop, batch, rows) {
    stationFigures = StationFigures(loop.clock().nowMs());  // counted from the window's opening
    loop.setMessageHandler(
        [this](unsigned message, WParam wParam, LParam lParam) { onMessage(message, wParam, lParam); });
    loop.setTimerHandler([this](int timerId) { onTimer(timerId); });
    // A round's log lines reach the log in one write, before the loop waits.
    loop.setRoundHandlers(beginLogBatch, endLogBatch);
}

OperatorWindow::~OperatorWindow() {
    if (logHandlerInstalled) {
        setLogWriteFailureHandler({});
    }
    closePortsAndDropMessages();
}

void OperatorWindow::closePortsAndDropMessages() {
    batch.closePorts();
    loop.setMessageHandler({});
    loop.setTimerHandler({});
    loop.setRoundHandlers({}, {});
    releaseQueuedChunks(loop);
}

void OperatorWindow::setProgramDirectory(const std::string& directory) {
    programDir = directory;
    iniPath = configPath(directory);
}

void OperatorWindow::buildChannelRows(int count) {
    batch.resetChannels(count);
    rows.build(count);
}

void OperatorWindow::setImage(const std::string& path) {
    checkImagePath(path);
    imagePathText_ = path;
    view.setControlText(kImagePathText, path);
    checkSumText = qv::checkSumText(imageCheckSum(path));
    view.setControlText(kCheckSumText, checkSumText);
}

void OperatorWindow::showCounters() {
    view.setControlText(kSuccessCountText, formatText("%d", batch.successCount()));
    view.setControlText(kTotalCountText, formatText("%d", batch.totalCount()));
}

void OperatorWindow::takeCountersFromSettings() {
    batch.loadCounters(config.successCount, config.totalCount);
    showCounters();
}

void OperatorWindow::onClear() {
    batch.clearCounters();
    showCounters();
}

void OperatorWindow::onPortSelected(int row, int item) { rows.selectPortItem(row, item); }

void OperatorWindow::onPortTextEdited(int row, const std::string& text) { rows.setPortText(row, text); }

void OperatorWindow::onEraseToggled(bool checked) { batch.chooseEraseAll(checked); }

void OperatorWindow::onClose() {
    if (closed) {
        return;
    }
    closed = true;
    // The batch ends before anything else happens: a message box below runs
    // its own event loop, and no chip may be downloaded behind it.
    stopBatch("window closed");
    writeKeptRecordsAtEnd();
    writeMetricsFile();
    if (const ProfileWriteResult saved = saveShownConfig(); !saved) {
        view.showMessageBox(settingsUnsavedText(saved.reason));
    }
    view.closeWindow();
}

void OperatorWindow::onInterrupt() {
    if (closed) {
        return;
    }
    closed = true;
    logLine("sys exit by interrupt!");
    stopBatch("sys exit by interrupt!");
    writeKeptRecordsAtEnd();
    writeMetricsFile();
    if (const ProfileWriteResult saved = saveShownConfig(); !saved) {
        const std::string text = settingsUnsavedText(saved.reason);
        logLine(text);
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    view.closeWindow();
}

void OperatorWindow::openDownloadLog() {
    setLogWriteFailureHandler([&loop = loop](int error) { loop.post(WM_LOG_FAILED, static_cast<WParam>(error)); });
    logHandlerInstalled = true;
    const LogLimits limits = iniPath.empty() ? LogLimits{} : logLimitsFrom(iniPath);
    setSerialTraceLimits(limits);
    if (!downloadLog.openDownloadLog(programDir, limits)) {
        noticeOnce(Notice::LogUnwritable, windowTextFormat(WindowText::LogUnwritable, downloadLog.failure().c_str()));
    }
}

void OperatorWindow::noticeOnce(Notice kind, const std::string& text) {
    logLine(text);
    if (shownNotices.insert(kind).second) {
        view.showMessageBox(text);
    }
}

void OperatorWindow::noticeSettingsUnsaved(const std::string& reason) {
    noticeOnce(Notice::SettingsUnsaved, settingsUnsavedText(reason));
}

ProfileWriteResult OperatorWindow::saveShownConfig() {
    if (iniPath.empty()) {
        return {};  // no program directory given: nowhere to keep it
    }
    // Only what the window has filled is written: a run that ended before
    // its image, its rows or its counters were set keeps the file's values.
    // A key the file holds but that could not be read is not written over
    // with what stood in for it; the counters go together or not at all.
    const auto unread = [this](const char* key) { return config.unreadKeys.count(key) > 0; };
    ShownConfig shown;
    if (!imagePathText_.empty() && !unread("filePath")) {
        shown.filePath = imagePathText_;
    }
    if (config.loaded && !unread("successCount") && !unread("totalCount")) {
        shown.successCount = formatText("%d", batch.successCount());
        shown.totalCount = formatText("%d", batch.totalCount());
    }
    if (rows.count() > 0 && !unread("enableCOM")) {
        std::vector<std::optional<std::string>> selections;
        for (int i = 0; i < rows.count(); ++i) {
            selections.push_back(rows.hasSelection(i) ? std::optional<std::string>(rows.rowPortText(i)) : std::nullopt);
        }
        shown.enableCOM = buildEnableCom(selections);
    }
    ProfileWriteResult saved = saveConfig(iniPath, shown);
    if (saved && config.loaded) {
        savedSuccessCount = batch.successCount();
        savedTotalCount = batch.totalCount();
        countersSavedAtMs = loop.clock().nowMs();
    }
    return saved;
}

void OperatorWindow::closeWindow() { onClose(); }

void OperatorWindow::showMessageBox(const std::string& text) {
    // A failure's text may end its line; a break inside it is meant.
    std::string shown = operatorNoticeText(text);
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    view.showMessageBox(shown);
}

void OperatorWindow::logLine(std::string message, bool closeWindow, bool showMessageBox) {
    logWriter.logLine(std::move(message), closeWindow, showMessageBox);
}

void OperatorWindow::onMessage(unsigned message, WParam wParam, LParam lParam) {
    if (closed) {
        // The batch has ended: what its ports still posted is only freed.
        if (message == WM_SERIAL_DATA) {
            takeReceivedChunk(lParam);
        }
        return;
    }
    switch (message) {
        case WM_SERIAL_DATA: batch.onReceivedData(takeReceivedChunk(lParam)); break;
        case WM_SERIAL_ERROR:
            if (batch.onSerialError(static_cast<int>(wParam))) {
                ports.releasePort(static_cast<int>(wParam));
            }
            break;
        case WM_PROGRESS_STEP:
            batch.onProgressStep(static_cast<int>(wParam), static_cast<int>(std::max<LParam>(lParam, 1)));
            break;
        case WM_DEVICECHANGE:
            if (ports.deviceChangeHandler) {
                ports.deviceChangeHandler(wParam, lParam);
            }
            break;
        case WM_CLOSE: onClose(); break;
        case WM_INTERRUPT: onInterrupt(); break;
        case WM_LOG_FAILED: noticeLogStoppedOrResumed(static_cast<int>(wParam)); break;
        case WM_REOPEN_LOGS: reopenLogs(); break;
        default: break;
    }
}

void OperatorWindow::downloadStarted(int row, const std::string& csn, int packets) {
    // A failure the row has not shown yet is not shown any more.
    failedRecords.erase(row);
    // The view hears of it first: the row's bar and text that follow belong
    // to this download.
    view.downloadStarted(row, csn, packets);
    rows.showDownloadStarted(row, uiText(kTextDownloading), packets);
}

void OperatorWindow::progress(int row, int steps) {
    for (int i = 0; i < steps; ++i) rows.stepRowProgress(row);
    rows.setRowStatus(row, uiText(kTextDownloading));
    view.progress(row, steps);
}

void OperatorWindow::onTimer(int timerId) {
    if (closed) {
        loop.killTimer(timerId);  // a gap or a delayed send left by the ended batch
        return;
    }
    try {
        if (timerId == kRunLimitTimer) {
            loop.killTimer(timerId);
            batch.endOpenAttempts(DownloadResult::Timeout, FailureCode::RunLimit, "sys exit by timeout!");
            logLine("sys exit by timeout!", true, false);
        } else if (timerId == kStationFiguresTimer) {
            showStationFigures();
        } else if (timerId == kUpkeepTimer) {
            onUpkeepTimer();
        } else if (!ports.onTimer(timerId)) {
            batch.onTimer(timerId);
        }
    } catch (const std::exception& failure) {
        loop.killTimer(timerId);
        const std::string text = *failure.what() != '\0' ? failure.what() : "Unknown exception";
        logLine("timer 中触发异常\t" + text);
    }
}

void OperatorWindow::rowResult(int row, const std::string& givenText, RowTone tone) {
    std::string text = givenText;
    if (const auto found = failedRecords.find(row); found != failedRecords.end()) {
        // The record was written just before the row is told of it, with
        // the same words.
        if (tone == RowTone::Failed && found->second.message == givenText && !useChinese) {
            text = resultText(found->second);
        }
        failedRecords.erase(found);
    }
    switch (tone) {
        case RowTone::Success: rows.showRowResult(row, text, kSuccessColor); return;
        case RowTone::Failed: rows.showRowResult(row, text, kFailColor); return;
    }
}

void OperatorWindow::channelEnded(int row, int portNumber, const std::string& csn, bool ok, const std::string& detail) {
    view.channelEnded(row, portNumber, csn, ok, detail);
}

void OperatorWindow::portOpenFailed(int, int portNumber, const std::string& reason) {
    if (runMode_.commandLine) {
        std::fprintf(stderr, "COM%d did not open: %s\n", portNumber, reason.c_str());
    }
}

}  // namespace qv
