#pragma once
// The records file: one JSON line per download attempt, appended. Each line
// is one write(2) of the whole line on a descriptor opened for appending, so
// tools sharing a file never interleave or tear lines; it is flushed to the
// storage device at once. The file is opened for each line, so a log
// shipper that moves it away gets a fresh file on the next line.
#include <functional>
#include <string>

namespace qv {

// "<programDir>log/records.jsonl"; programDir ends with '/'.
std::string defaultRecordsPath(const std::string& programDir);

class RecordsFile {
public:
    // Called with the reason when a line cannot be written: once, and again
    // only after a line has been written in between.
    using FailureReport = std::function<void(const std::string& reason)>;

    // An empty path turns records off.
    void setPath(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }
    bool enabled() const { return !path_.empty(); }
    void setFailureReport(FailureReport report) { report_ = std::move(report); }

    // Appends `line` (one whole line, ending with '\n'). False when records
    // are off or the line could not be written whole.
    bool append(const std::string& line);

private:
    std::string path_;
    FailureReport report_;
    bool failing_ = false;
};

}  // namespace qv
