#pragma once
// The window's log line writer: stamped lines in braces, and the two requests
// a line may make of the window (close it, show the text in a message box).
#include <string>
#include <vector>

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

// A window without a face: it keeps the requests in the order made, for a
// run without a display to act on and for tests to look at.
class HeadlessWindowRequests final : public WindowRequests {
public:
    struct Request {
        enum Kind { Close, MessageBox } kind;
        std::string text;  // the message box text; empty for Close
        bool operator==(const Request&) const = default;
    };

    void closeWindow() override { requests_.push_back({Request::Close, {}}); }
    void showMessageBox(const std::string& text) override { requests_.push_back({Request::MessageBox, text}); }

    const std::vector<Request>& requests() const { return requests_; }
    bool closeRequested() const;

private:
    std::vector<Request> requests_;
};

}  // namespace qv
