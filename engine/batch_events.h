#pragma once
// What a download batch tells the one who runs it: log lines, what happened
// on each row (a download started, progress, the result), the counters, the
// end of a channel and the record of each attempt. The window core implements
// it for its rows and view.
#include "log/download_record.h"

#include <string>

namespace qv {

// How a row's result reads: done, or failed.
enum class RowTone { Success, Failed };

class BatchEvents {
public:
    virtual ~BatchEvents() = default;

    // A line of the download log; `closeWindow` ends the run after it,
    // `showMessageBox` also shows it to the operator.
    virtual void logLine(std::string message, bool closeWindow = false, bool showMessageBox = false) = 0;
    // successCount or totalCount of the batch changed.
    virtual void countersChanged() = 0;
    // The download of the chip with serial number `csn` began on the row;
    // its image goes out in `packets` packets.
    virtual void downloadStarted(int row, const std::string& csn, int packets) = 0;
    // An extra area of the download began on the row, in `packets` pieces.
    virtual void areaStarted(int row, int packets) = 0;
    // `steps` more packets or pieces of the row's download were taken by the
    // chip: data packets counted together while the window thread was busy
    // (WM_PROGRESS_STEP), an extra area's pieces one by one.
    virtual void progress(int row, int steps) = 0;
    virtual void rowResult(int row, const std::string& text, RowTone tone) = 0;
    // A channel that downloads one chip has ended (a command-line run).
    virtual void channelEnded(int row, int portNumber, const std::string& csn, bool ok, const std::string& detail) = 0;
    // The port chosen for a row did not open at Start; `reason` says why
    // (already in the log), for the operator.
    virtual void portOpenFailed(int row, int portNumber, const std::string& reason) = 0;
    // The record of an attempt that has ended (host not filled in yet).
    virtual void attemptRecorded(const DownloadRecord& record) = 0;
};

}  // namespace qv
