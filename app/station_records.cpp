// The records of the download attempts as the station keeps them: written to
// the records file with the host's name, counted in the station figures shown
// under the rows, and handed to a listener.
#include "app/operator_window.h"

#include "app/station_status.h"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace qv {

namespace {

// gethostname gets one byte less than the buffer, so even a cut-off name ends at the zeroed last
// byte. On failure the empty result leaves stationHostName to ask again at the next record.
std::string thisHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

}  // namespace

void OperatorWindow::useRecordsFile(const std::string& path) {
    recordsFile.setPath(path);
    recordsFile.setReport([this](const std::string& text) {
        logLine("records: " + text);
        std::fprintf(stderr, "records: %s\n", text.c_str());
    });
}

// Labels from the settings go in first and command-line labels are set over them. A malformed
// settings entry throws only afterwards, so recordLabels is already complete when a caller catches
// and logs the error.
void OperatorWindow::useRecordLabels(const std::vector<RecordLabel>& commandLine) {
    recordLabels.clear();
    const std::string malformed = addRecordLabels(config.recordLabels, recordLabels);
    for (const RecordLabel& label : commandLine) {
        setRecordLabel(recordLabels, label);
    }
    if (!malformed.empty()) {
        throw std::runtime_error("recordLabels: [" + malformed + "] is no key=value label");
    }
}

const std::string& OperatorWindow::stationHostName() {
    if (hostName.empty()) {
        hostName = thisHostName();
    }
    return hostName;
}

// The copy gets host, id, tool version and labels before it is formatted, so the file and the
// listener receive the same line. Record rows count from 1, while the view and failedRecords count
// from 0.
void OperatorWindow::writeRecord(const DownloadRecord& record) {
    DownloadRecord complete = record;
    complete.host = stationHostName();
    complete.id = newRecordId();
    complete.toolVersion = QV_VERSION;
    complete.labels = recordLabels;
    const std::string line = recordJsonLine(complete);
    recordsFile.append(line);
    stationFigures.add(complete, loop.clock().nowMs());
    attemptTally.add(complete);
    rowHistory.add(complete);
    view.setRowToolTip(complete.row - 1, rowHistory.toolTip(complete.row - 1));
    // Only Failed and Timeout replace the row's kept failure; any other result leaves it as it
    // was.
    if (complete.result == DownloadResult::Failed || complete.result == DownloadResult::Timeout) {
        failedRecords[complete.row - 1] = complete;
    }
    if (recordListener_) {
        recordListener_(complete, line);
    }
    showStationFigures();
}

void OperatorWindow::showStationFigures() {
    view.setStationStatus(stationStatusText(stationFigures, loop.clock().nowMs()));
    for (int row = 0; row < rows.count(); ++row) {
        view.setRowMarked(row, stationFigures.rowMarked(row + 1));
    }
}

}  // namespace qv
