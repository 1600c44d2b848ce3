#pragma once
// A text log that a station can keep for months: lines are appended whole
// or not at all, the file rolls to <name>.1 ... <name>.N at a line boundary
// when it would pass its size cap, a session's file is rolled away (never
// truncated) when the next session opens it, and it can be opened anew for
// appending after a log rotator moved it away. When the disk refuses a line,
// the log stops; the first line it takes again is preceded by a notice that
// says when it stopped, why, and how much was lost.
//
// Any thread may write; each write is one write(2) of whole lines, under a
// lock that also orders rolling and reopening.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

// The INI keys logMaxMB and logKeep: a file rolls before it would pass
// maxBytes (0: never), and keep rolled files are kept (0: all of them).
struct LogLimits {
    std::uint64_t maxBytes = 256ull * 1024 * 1024;
    int keep = 4;
};

// Renames path.(k) to path.(k+1) from the oldest down, then path to path.1;
// with keep > 0 the file that would become path.(keep+1) is removed. False
// when path itself could not be renamed.
bool rollLogFiles(const std::string& path, int keep);

class LineLog {
public:
    // What a write did.
    enum class Outcome { Written, Stopped, StillStopped, Resumed, Closed };
    // The notice written before the first line after a stop: `since` is the
    // stamp of the stop, `error` its errno, `lostLines` the lines not written.
    using ResumeNotice = std::function<std::string(const std::string& since, int error, std::uint64_t lostLines)>;
    using Stamp = std::function<std::string()>;

    // `firstLine` (may be empty) begins every new file.
    LineLog(std::string firstLine, Stamp stamp, ResumeNotice notice);
    ~LineLog();
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    // Opens `path` for appending; an existing file that is not empty is
    // rolled to .1 first. Returns 0 or the errno; on failure the log stays
    // as it was.
    int open(const std::string& path);
    // Opens the same path anew for appending (a rotator moved the file away):
    // never truncates, never rolls. Returns 0 or the errno.
    int reopen();
    void setLimits(const LogLimits& limits);
    bool isOpen() const;
    const std::string& path() const { return path_; }

    // Appends `text`, one or more whole lines, in one write. A write the disk
    // cuts short is cut back off the file.
    Outcome write(std::string_view text);
    int lastError() const { return lastError_; }
    // Forces what was written through to the storage device.
    void sync();

private:
    int openFile();
    void rollNow();
    bool writeWhole(std::string_view text);

    const std::string firstLine_;
    const Stamp stamp_;
    const ResumeNotice notice_;

    mutable std::mutex lock_;
    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
    LogLimits limits_;
    bool stopped_ = false;
    std::string stoppedSince_;
    int lastError_ = 0;
    std::uint64_t lostLines_ = 0;
};

}  // namespace qv
