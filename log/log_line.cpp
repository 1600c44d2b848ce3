#include "log/log_line.h"

#include "log/download_log.h"

#include <algorithm>

namespace qv {

void LogLineWriter::logLine(std::string message, bool closeWindow, bool showMessageBox) {
    std::erase(message, '\n');
    logWrite("{" + logTimestamp() + message + "}\n");
    if (closeWindow) {
        window_.closeWindow();
    }
    if (showMessageBox) {
        window_.showMessageBox(message);
    }
}

bool HeadlessWindowRequests::closeRequested() const {
    return std::any_of(requests_.begin(), requests_.end(), [](const Request& r) { return r.kind == Request::Close; });
}

}  // namespace qv
