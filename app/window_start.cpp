// The window initialisation of a run without arguments, and the operator
// actions of window mode that the view hands over: the port box drop-down
// and the image chosen with the browse button.
#include "app/operator_window.h"

#include "platform/files.h"
#include "platform/format_text.h"
#include "ports/device_change.h"
#include "ports/port_enumeration.h"
#include "text/notice_text.h"
#include "text/ui_text.h"
#include "text/window_text.h"
#include "ui/restore_row_ports.h"

#include <exception>

namespace qv {

namespace {

constexpr const char* kVersionSuffix = " v" QV_VERSION;
constexpr int kDefaultChannelCount = 4;

}  // namespace

int channelCountFor(int requested) {
    if (requested < 1) {
        return kDefaultChannelCount;
    }
    return requested > kMaxChannelCount ? kMaxChannelCount : requested;
}

void OperatorWindow::setFixedTexts() {
    view.setControlText(kCaption, uiText(kTextTitle) + kVersionSuffix);
    view.setControlText(kFileLabel, uiText(kTextFile));
    view.setControlText(kSuccessLabel, uiText(kTextSuccessCount));
    view.setControlText(kTotalLabel, uiText(kTextTotalCount));
    view.setControlText(kStartStopButton, uiText(kTextStart));
    view.setControlText(kEraseCheckBox, uiText(kTextErase));
    view.setControlText(kClearButton, uiText(kTextClear));
}

void OperatorWindow::initWindowMode() {
    setProgramDirectory(programDirectory());
    setFixedTexts();
    openDownloadLog();
    try {
        std::string unsaved;
        std::string unread;
        try {
            unsaved = config.loadConfig(iniPath);
        } catch (const std::exception& failure) {
            // A value too long to be read whole: its field reads as empty,
            // and the operator is told which.
            unread = failure.what();
        }
        // The counters are the window's before any box waits for the
        // operator: closing or a signal meanwhile saves what the file held.
        takeCountersFromSettings();
        startUpkeep();
        if (!unsaved.empty()) {
            noticeSettingsUnsaved(unsaved);
        }
        if (!unread.empty()) {
            logLine(unread);
            view.showMessageBox(windowTextFormat(WindowText::SettingUnread, settingsReasonText(unread).c_str()));
        }
        useRecordsFile(recordsPathFor(config.recordsPath, programDir));
        useMetricsFile(metricsPathFor(config.metricsFile, programDir));
        try {
            useRecordLabels({});
        } catch (const std::exception& failure) {
            logLine(failure.what(), false, true);
        }

        const bool allowChooseFile = config.allowChooseFile;
        int count = 0;
        view.setControlEnabled(kBrowseButton, allowChooseFile);
        view.setControlEnabled(kStartStopButton, allowChooseFile);
        if (allowChooseFile) {
            try {
                setImage(config.filePath);
            } catch (const std::exception& failure) {
                logLine(std::string("(allow choose file)\t") + failure.what());
            }
            count = config.batchSize;
            listUsbSerialPorts(ports.portList);
        } else {
            try {
                setImage(config.signAppFileName);
            } catch (const std::exception& failure) {
                logLine(std::string("(not allow choose file)\t") + failure.what());
                showMessageBox(failure.what());
            }
            listUsbSerialPorts(ports.portList);
            count = static_cast<int>(ports.portList.size());
        }
        // Control ids stay distinct only up to 100 rows, and a count below 1
        // (from the file or from no port present) falls back to four rows.
        count = channelCountFor(count);
        buildChannelRows(count);
        showStationFigures();

        if (allowChooseFile) {
            restoreRowPorts(rows, count, ports.portList, config.enableCOM, ports.assignedPorts);
        } else {
            // Recorded as assigned, so a port arriving later goes to a free row.
            ports.assignPortsInOrder(count, ports.portList);
            onStartStop();
        }
    } catch (const std::exception& failure) {
        logLine(failure.what());
    }
}

void OperatorWindow::onPortDropDown(int row) { rows.fillPortBox(row, ports.portList); }

void OperatorWindow::onImageChosen(const std::string& path) {
    try {
        setImage(path);
    } catch (const std::exception&) {
        view.showMessageBox(windowTextFormat(WindowText::ChosenFileFailed, path.c_str()));
    }
}

}  // namespace qv
