// What a station that runs for months needs besides its downloads: counters
// that survive a kill, records kept through a full disk written once it
// takes them again, and logs a rotator can move away.
#include "app/operator_window.h"

#include "platform/format_text.h"
#include "serial/serial_trace.h"
#include "text/window_text.h"

#include <cstdio>
#include <cstring>

namespace qv {

void OperatorWindow::startUpkeep() {
    savedSuccessCount = batch.successCount();
    savedTotalCount = batch.totalCount();
    loop.setTimer(kUpkeepTimer, kUpkeepPeriodMs);
}

void OperatorWindow::onUpkeepTimer() {
    recordsFile.retryKept();
    writeMetricsFile();
    // Saved on the first tick after a change, then at most once a minute: a
    // change waits at most kCounterSaveMs for its save.
    if (loop.clock().nowMs() + kUpkeepPeriodMs >= countersSavedAtMs + kCounterSaveMs) saveCountersIfChanged();
}

void OperatorWindow::saveCountersIfChanged() {
    // Counters the file holds but that could not be read are not written
    // over, here as at the close.
    if (iniPath.empty() || !config.loaded || config.unreadKeys.count("successCount") != 0 ||
        config.unreadKeys.count("totalCount") != 0 ||
        (batch.successCount() == savedSuccessCount && batch.totalCount() == savedTotalCount)) {
        return;
    }
    ShownConfig counters;
    counters.successCount = formatText("%d", batch.successCount());
    counters.totalCount = formatText("%d", batch.totalCount());
    if (const ProfileWriteResult saved = saveConfig(iniPath, counters); !saved) {
        noticeSettingsUnsaved(saved.reason);  // tried again on the next tick
        return;
    }
    savedSuccessCount = batch.successCount();
    savedTotalCount = batch.totalCount();
    countersSavedAtMs = loop.clock().nowMs();
}

void OperatorWindow::writeKeptRecordsAtEnd() {
    if (recordsFile.retryKept()) return;
    // The process ends with the disk still full: standard error (a service's
    // journal) is the last place the records can go.
    const std::string text = "records: " + std::to_string(recordsFile.keptLines()) +
                             " record(s) could not be written to " + recordsFile.path() +
                             "; they follow on standard error";
    logLine(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    for (const std::string& line : recordsFile.kept()) std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void OperatorWindow::reopenLogs() {
    reopenDownloadLog();
    reopenSerialTrace();
}

void OperatorWindow::noticeLogStoppedOrResumed(int error) {
    if (error == 0) {
        // The log itself says so in its next lines; this is for the terminal.
        std::fprintf(stderr, "Note: the download log %s is written again\n", downloadLog.path().c_str());
        return;
    }
    const std::string text = windowTextFormat(WindowText::LogStopped, downloadLog.path().c_str(), std::strerror(error));
    if (shownNotices.count(Notice::LogUnwritable) == 0) {
        noticeOnce(Notice::LogUnwritable, text);
    } else {
        logLine(text);
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

}  // namespace qv
