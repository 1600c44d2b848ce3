#pragma once
// A window without a face for the tests of the log line writer: it keeps the
// requests in the order made.
#include "log/log_line.h"

#include <string>
#include <vector>

namespace qv {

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
