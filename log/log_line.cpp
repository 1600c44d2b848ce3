/*
 * Strips line feeds so the entry is one braced, stamped line, writes it, then closes the window
 * before showing any message box.
 */
#include "log/log_line.h"

#include "log/download_log.h"

#include <string>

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

}  // namespace qv
