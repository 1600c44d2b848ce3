#pragma once
// The records file: one JSON line per download attempt, appended. Each line
// is one write(2) of the whole line on a descriptor opened for appending, so
// tools sharing a file never interleave or tear lines, and the line is in the
// file at once. A thread of its own then has it written through to the
// storage device, so that the window thread never waits for the disk. The
// file is opened for each line, so a log shipper that moves it away gets a
// fresh file on the next line.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv {

// "<programDir>log/records.jsonl"; programDir ends with '/'.
std::string defaultRecordsPath(const std::string& programDir);
// The records file the INI key `recordsPath` names: the default when the key
// is absent, none when it is empty, a relative path taken from the program
// directory, as the program's other files are.
std::string recordsPathFor(const std::optional<std::string>& configured, const std::string& programDir);

class RecordsFile {
public:
    // Called with the reason when a line cannot be written: once, and again
    // only after a line has been written in between.
    using FailureReport = std::function<void(const std::string& reason)>;

    RecordsFile() = default;
    // Waits until the lines written are on the storage device.
    ~RecordsFile();
    RecordsFile(const RecordsFile&) = delete;
    RecordsFile& operator=(const RecordsFile&) = delete;

    // An empty path turns records off.
    void setPath(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }
    bool enabled() const { return !path_.empty(); }
    void setFailureReport(FailureReport report) { report_ = std::move(report); }

    // Appends `line` (one whole line, ending with '\n'). False when records
    // are off or the line could not be written whole.
    bool append(const std::string& line);

private:
    void syncLater(const std::string& path);
    void syncLoop();

    std::string path_;
    FailureReport report_;
    bool failing_ = false;

    std::mutex syncMutex_;
    std::condition_variable syncWake_;
    std::string syncPath_;  // written to since the last sync; empty: nothing to do
    bool stopping_ = false;
    std::thread syncer_;
};

}  // namespace qv
