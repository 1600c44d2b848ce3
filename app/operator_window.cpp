#include "app/operator_window.h"

#include "image/checksums.h"
#include "platform/format_text.h"
#include "platform/window_messages.h"
#include "text/ui_text.h"
#include "ui/image_selection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace qv {

namespace {

std::string settingsUnsavedText(const std::string& reason) {
    return "Warning: the settings were not saved: " + reason;
}

}  // namespace

OperatorWindow::OperatorWindow(MessageLoop& messageLoop, WindowView& windowView)
    : loop(messageLoop), view(windowView), logWriter(*this), rows(windowView) {
    engine.window = &loop;
    stationFigures = StationFigures(loop.clock().nowMs());  // counted from the window's opening
    loop.setMessageHandler([this](unsigned message, WParam wParam, LParam lParam) {
        onMessage(message, wParam, lParam);
    });
    loop.setTimerHandler([this](int timerId) { onTimer(timerId); });
}

OperatorWindow::~OperatorWindow() {
    if (logHandlerInstalled) {
        setLogWriteFailureHandler({});
    }
    closePortsAndDropMessages();
}

void OperatorWindow::closePortsAndDropMessages() {
    for (const auto& record : registry.records) {
        if (record) {
            record->port.close();
        }
    }
    loop.setMessageHandler({});
    loop.setTimerHandler({});
    releaseQueuedChunks(loop);
}

void OperatorWindow::setProgramDirectory(const std::string& directory) {
    programDir = directory;
    iniPath = configPath(directory);
}

void OperatorWindow::buildChannelRows(int count) {
    channelCount = count;
    registry.reset(count, config.baud_is_2m);
    rows.build(count);
}

void OperatorWindow::setImage(const std::string& path) {
    checkImagePath(path);
    imagePathText = path;
    view.setControlText(kImagePathText, path);
    imagePath = path;
    checkSumText = qv::checkSumText(imageCheckSum(path));
    view.setControlText(kCheckSumText, checkSumText);
}

void OperatorWindow::showCounters() {
    view.setControlText(kSuccessCountText, formatText("%d", successCount));
    view.setControlText(kTotalCountText, formatText("%d", totalCount));
}

void OperatorWindow::onClear() {
    successCount = 0;
    totalCount = 0;
    showCounters();
}

void OperatorWindow::onPortSelected(int row, int item) {
    rows.selectPortItem(row, item);
}

void OperatorWindow::onPortTextEdited(int row, const std::string& text) {
    rows.setPortText(row, text);
}

void OperatorWindow::onEraseToggled(bool checked) {
    eraseCheckedState = checked;
}

void OperatorWindow::onClose() {
    if (closed) {
        return;
    }
    closed = true;
    // Downloads still running end with the window.
    endOpenAttempts(DownloadResult::Stopped, FailureCode::Stopped, "window closed");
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
    if (!downloadLog.openDownloadLog(programDir)) {
        noticeOnce(Notice::LogUnwritable, "Warning: the download log cannot be written: " + downloadLog.failure());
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
    ShownConfig shown;
    if (!imagePathText.empty()) {
        shown.filePath = imagePathText;
    }
    if (config.loaded) {
        shown.successCount = formatText("%d", successCount);
        shown.totalCount = formatText("%d", totalCount);
    }
    if (rows.count() > 0) {
        std::vector<std::optional<std::string>> selections;
        for (int i = 0; i < rows.count(); ++i) {
            selections.push_back(rows.hasSelection(i) ? std::optional<std::string>(rows.rowPortText(i)) : std::nullopt);
        }
        shown.enableCOM = buildEnableCom(selections);
    }
    return saveConfig(iniPath, shown);
}

void OperatorWindow::closeWindow() {
    onClose();
}

void OperatorWindow::showMessageBox(const std::string& text) {
    view.showMessageBox(text);
}

void OperatorWindow::logLine(std::string message, bool closeWindow, bool showMessageBox) {
    logWriter.logLine(std::move(message), closeWindow, showMessageBox);
}

int OperatorWindow::replyTimeOutMs() const {
    return config.timeOutMs > 0 ? config.timeOutMs : kDefaultTimeOutMs;
}

int OperatorWindow::downloadGapMs() const {
    return std::clamp(config.downloadsGapTimeSecond, 0, kMaxGapSeconds) * 1000;
}

void OperatorWindow::onMessage(unsigned message, WParam wParam, LParam lParam) {
    switch (message) {
        case WM_SERIAL_DATA:
            onReceivedData(takeReceivedChunk(lParam));
            break;
        case WM_SERIAL_ERROR:
            onSerialError(static_cast<int>(wParam));
            break;
        case WM_PROGRESS_STEP:
            onProgressStep(static_cast<int>(wParam));
            break;
        case WM_DEVICECHANGE:
            if (deviceChangeHandler) {
                deviceChangeHandler(wParam, lParam);
            }
            break;
        case WM_CLOSE:
            onClose();
            break;
        case WM_INTERRUPT:
            onInterrupt();
            break;
        case WM_LOG_FAILED:
            noticeOnce(Notice::LogUnwritable, "Warning: the download log " + downloadLog.path() +
                                                  " stopped: " + std::strerror(static_cast<int>(wParam)));
            break;
        default:
            break;
    }
}

int OperatorWindow::onProgressStep(int row) {
    rows.stepRowProgress(row);
    rows.setRowStatus(row, uiText(kTextDownloading));
    return 1;
}

FrameTrace OperatorWindow::frameTrace() {
    return FrameTrace{frameTracing(), [this](const std::string& line) { logLine(line); }};
}

void OperatorWindow::sendFrameTimed(SerialEx& record, int portNumber) {
    qv::sendFrameTimed(record, portNumber, loop, frameTrace());
}

void OperatorWindow::writeFrame(SerialEx& record, int portNumber) {
    qv::writeFrame(record, portNumber, frameTrace());
}

}  // namespace qv
