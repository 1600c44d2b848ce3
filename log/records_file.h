#pragma once
// The records file: one JSON line per download attempt, appended. Each line
// is one write(2) of the whole line on a descriptor opened for appending, so
// tools sharing a file never interleave or tear lines, and the line is in the
// file at once. A thread of its own then has it written through to the
// storage device, on the descriptor that wrote it, so that the window thread
// never waits for the disk. The file is opened for each line, so a log
// shipper that moves it away gets a fresh file on the next line.
//
// A line is in the file whole or not at all: a write the disk cuts short is
// cut back off the file. Lines that could not be written are kept, in order,
// and written before any later line as soon as the file takes lines again.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv {

// "<programDir>log/records.jsonl"; programDir ends with '/'.
std::string defaultRecordsPath(const std::string& programDir);
// The records file the INI key `recordsPath` names: the default when the key
// is absent, none when it is empty, a relative path taken from the program
// directory, as the program's other files are.
std::string recordsPathFor(const std::optional<std::string>& configured, const std::string& programDir);

class RecordsFile {
public:
    // Called with a warning each time writing stops (the reason) and each
    // time it resumes (how many kept lines were written).
    using Report = std::function<void(const std::string& text)>;

    RecordsFile() = default;
    // Tries once more to write the kept lines, then waits until the lines
    // written are on the storage device.
    ~RecordsFile();
    RecordsFile(const RecordsFile&) = delete;
    RecordsFile& operator=(const RecordsFile&) = delete;

    // An empty path turns records off.
    void setPath(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }
    bool enabled() const { return !path_.empty(); }
    void setReport(Report report) { report_ = std::move(report); }

    // Appends `line` (one whole line, ending with '\n') after the lines kept
    // from before. False when records are off or the line is kept for later.
    bool append(const std::string& line);
    // Writes the kept lines, if the file takes them now. True when none is
    // left.
    bool retryKept();
    std::size_t keptLines() const { return kept_.size(); }
    // The lines not written yet, oldest first.
    const std::deque<std::string>& kept() const { return kept_; }

private:
    bool writeKept();
    void syncLater(int fd);
    void syncLoop();

    std::string path_;
    Report report_;
    std::deque<std::string> kept_;
    bool stopped_ = false;

    std::mutex syncMutex_;
    std::condition_variable syncWake_;
    std::vector<int> toSync_;  // descriptors that wrote lines, not yet synced
    bool stopping_ = false;
    std::thread syncer_;
};

}  // namespace qv
