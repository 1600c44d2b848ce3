/*
 * Implements LineLog. open rolls a non-empty file away and then appends through openFile. write
 * prepends the resume notice while stopped, rolls before passing the cap, and hands the text to
 * writeWhole. The public methods here take lock_; rollNow, openFile and writeWhole run only with
 * it held.
 */
#include "log/line_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

std::string numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }

// lstat, so a symbolic link counts even when what it points to is gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool rollLogFiles(const std::string& path, int keep) {
    // The count stops at the first gap: with .1 and .3 present, only .1 is shifted, to .2, and .3
    // is left as it is.
    int last = 0;  // the highest numbered file of the unbroken run .1, .2, ...
    while (exists(numbered(path, last + 1)) && (keep <= 0 || last < keep)) ++last;
    // With keep 4 and .1 to .4 present, .4 is removed, then .3 down to .1 move up one and path
    // becomes .1.
    if (keep > 0 && last == keep) {
        ::unlink(numbered(path, last).c_str());
        --last;
    }
    for (int n = last; n >= 1; --n) ::rename(numbered(path, n).c_str(), numbered(path, n + 1).c_str());
    return ::rename(path.c_str(), numbered(path, 1).c_str()) == 0;
}

LineLog::LineLog(std::string firstLine, Stamp stamp, ResumeNotice notice)
    : firstLine_(std::move(firstLine)), stamp_(std::move(stamp)), notice_(std::move(notice)) {}

LineLog::~LineLog() {
    if (fd_ >= 0) ::close(fd_);
}

int LineLog::openFile() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    struct stat st {};
    size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (fd_ >= 0) {
        // The same descriptor number stays valid for anyone holding it.
        ::dup3(fd, fd_, O_CLOEXEC);
        ::close(fd);
    } else {
        fd_ = fd;
    }
    // The first line goes only into an empty file, so reopening a file that has lines does not
    // repeat it; a failure to write it is ignored.
    if (size_ == 0 && !firstLine_.empty()) (void)writeWhole(firstLine_);
    return 0;
}

int LineLog::open(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    struct stat st {};
    // Only a regular file with content is rolled, and a failed roll still lets the file open for
    // appending.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        rollLogFiles(path, limits_.keep);
    }
    const std::string previous = path_;
    path_ = path;
    if (const int error = openFile(); error != 0) {
        // The old path is restored and fd_ is untouched, so the log keeps writing where it was.
        path_ = previous;
        return error;
    }
    stopped_ = false;
    lostLines_ = 0;
    return 0;
}

int LineLog::reopen() {
    std::lock_guard<std::mutex> guard(lock_);
    if (path_.empty()) return ENOENT;
    return openFile();
}

void LineLog::setLimits(const LogLimits& limits) {
    std::lock_guard<std::mutex> guard(lock_);
    limits_ = limits;
}

bool LineLog::isOpen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fd_ >= 0;
}

void LineLog::rollNow() {
    // A file that cannot be rolled (or a new one not made) is written on, and
    // rolling is tried again only after another cap's worth.
    if (!rollLogFiles(path_, limits_.keep) || openFile() != 0) size_ = 0;
}

bool LineLog::writeWhole(std::string_view text) {
    for (;;) {
        const ssize_t written = ::write(fd_, text.data(), text.size());
        if (written >= 0 && static_cast<std::size_t>(written) == text.size()) {
            size_ += text.size();
            return true;
        }
        if (written < 0 && errno == EINTR) continue;
        // A short write sets no errno, so it is recorded as a full device.
        lastError_ = written < 0 ? errno : ENOSPC;
        if (written > 0) {
            // Cut the part line back off, unless another writer appended after it.
            const off_t end = ::lseek(fd_, 0, SEEK_CUR);
            struct stat st {};
            if (end >= written && ::fstat(fd_, &st) == 0 && st.st_size == end) {
                (void)!::ftruncate(fd_, end - written);
            }
        }
        return false;
    }
}

LineLog::Outcome LineLog::write(std::string_view text) {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0) return Outcome::Closed;
    if (text.empty()) return Outcome::Written;
    // Counted before the notice is prepended, so lostLines_ counts only the caller's lines.
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    std::string withNotice;
    // The notice travels in the same write as the lines. If that write fails too, the notice is
    // rebuilt next time with the larger count.
    if (stopped_ && notice_) {
        withNotice = notice_(stoppedSince_, lastError_, lostLines_);
        withNotice.append(text);
        text = withNotice;
    }
    // With maxBytes 100, size_ 90 and 20 bytes to write, the file rolls first. An empty file takes
    // a text over the cap without rolling.
    if (limits_.maxBytes > 0 && size_ > 0 && size_ + text.size() > limits_.maxBytes) rollNow();
    if (writeWhole(text)) {
        if (!stopped_) return Outcome::Written;
        stopped_ = false;
        lostLines_ = 0;
        return Outcome::Resumed;
    }
    lostLines_ += lines;
    if (stopped_) return Outcome::StillStopped;
    stopped_ = true;
    // The stamp is taken only on the first failure; later failures leave it as it is.
    stoppedSince_ = stamp_ ? stamp_() : std::string();
    return Outcome::Stopped;
}

void LineLog::sync() {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ >= 0) ::fsync(fd_);
}

}  // namespace qv
