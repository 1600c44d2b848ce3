#pragma once
// What a download batch tells the one who runs it: log lines, the rows'
// progress and results, the counters, the end of a channel and the record
// of each attempt. The window core implements it for its rows and view.
#include "log/download_record.h"

#include <string>

namespace qv {

// How a row's result reads: under way, done, or failed.
enum class RowTone { Downloading, Success, Failed };

class BatchEvents {
public:
    virtual ~BatchEvents() = default;

    // A line of the download log; `closeWindow` ends the run after it,
    // `showMessageBox` also shows it to the operator.
    virtual void logLine(std::string message, bool closeWindow = false, bool showMessageBox = false) = 0;
    // successCount or totalCount of the batch changed.
    virtual void countersChanged() = 0;
    virtual void rowResult(int row, const std::string& text, RowTone tone) = 0;
    // The row's progress bar starts again with `packets` steps, or goes one on.
    virtual void rowProgressReset(int row, int packets) = 0;
    virtual void rowProgressStep(int row) = 0;
    // A channel that downloads one chip has ended (a command-line run).
    virtual void channelEnded(int row, int portNumber, const std::string& csn, bool ok, const std::string& detail) = 0;
    // The port chosen for a row did not open at Start; `reason` says why
    // (already in the log), for the operator.
    virtual void portOpenFailed(int row, int portNumber, const std::string& reason) = 0;
    // The record of an attempt that has ended (host not filled in yet).
    virtual void attemptRecorded(const DownloadRecord& record) = 0;
};

}  // namespace qv
