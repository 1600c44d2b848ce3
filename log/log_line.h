#pragma once
// The window's log line writer: stamped lines in braces, and the two requests
// a line may make of the window (close it, show the text in a message box).
#include <string>

namespace qv {

// What the log line writer asks of the operator window's view.
class WindowRequests {
public:
    virtual ~WindowRequests() = default;
    // Close the window and wait until its close handling has run.
    virtual void closeWindow() = 0;
    // Show `text` in a modal box with one OK button; returns once it is closed.
    virtual void showMessageBox(const std::string& text) = 0;
};

class LogLineWriter {
public:
    explicit LogLineWriter(WindowRequests& window) : window_(window) {}

    // Removes every line feed from `message`, writes "{" + stamp + message +
    // "}\n" as one line, then asks to close the window and then to show the
    // message, as the flags say.
    void logLine(std::string message, bool closeWindow = false, bool showMessageBox = false);

private:
    WindowRequests& window_;
};

}  // namespace qv
