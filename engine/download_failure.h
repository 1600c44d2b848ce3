#pragma once
// A failure of a download step that knows its kind: the record of the
// attempt names it with a stable word, the channel shows its text.
#include "log/download_record.h"

#include <stdexcept>
#include <string>

namespace qv {

class DownloadFailure : public std::runtime_error {
public:
    DownloadFailure(FailureCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    FailureCode code() const { return code_; }

private:
    FailureCode code_;
};

}  // namespace qv
