#include "log/records_file.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// Takes the bytes a short write left at the end of the file off again, so
// the next line does not start inside this one. Only when nothing was
// appended after them: another writer's whole line is never cut.
void cutBack(int fd, ssize_t written) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);  // O_APPEND: just after our bytes
    struct stat st {};
    if (end < written || ::fstat(fd, &st) != 0 || st.st_size != end) return;
    (void)!::ftruncate(fd, end - written);
}

// Writes the line with a single write(2): O_APPEND places it whole at the end
// of the file whatever other writers do meanwhile. A write interrupted
// before it wrote anything is repeated; a partial write is a failure, cut
// back, not completed by a second write another process's line could come
// before. Returns the descriptor (the caller syncs and closes it), or -1
// with `failure` set.
int writeLine(const std::string& path, const std::string& line, std::string& failure) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        failure = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    ssize_t written = -1;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written >= 0 && static_cast<std::size_t>(written) == line.size()) return fd;
    if (written < 0) {
        failure = "cannot write " + path + ": " + std::strerror(errno);
    } else {
        failure = "cannot write " + path + ": only " + std::to_string(written) + " of " + std::to_string(line.size()) +
                  " bytes written (the device is full?)";
        cutBack(fd, written);
    }
    ::close(fd);
    return -1;
}

}  // namespace

std::string defaultRecordsPath(const std::string& programDir) { return programDir + "log/records.jsonl"; }

std::string recordsPathFor(const std::optional<std::string>& configured, const std::string& programDir) {
    if (!configured) {
        return defaultRecordsPath(programDir);
    }
    if (configured->empty() || configured->front() == '/') {
        return *configured;
    }
    return programDir + *configured;
}

RecordsFile::~RecordsFile() {
    if (enabled() && !kept_.empty()) {
        writeKept();
    }
    {
        std::lock_guard<std::mutex> lock(syncMutex_);
        stopping_ = true;
    }
    syncWake_.notify_one();
    if (syncer_.joinable()) {
        syncer_.join();
    }
}

bool RecordsFile::append(const std::string& line) {
    if (!enabled()) {
        return false;
    }
    kept_.push_back(line);
    return writeKept();
}

bool RecordsFile::retryKept() { return !enabled() || kept_.empty() || writeKept(); }

bool RecordsFile::writeKept() {
    const std::size_t keptBefore = kept_.size();
    while (!kept_.empty()) {
        std::string failure;
        const int fd = writeLine(path_, kept_.front(), failure);
        if (fd < 0) {
            if (!stopped_ && report_) {
                report_(failure + "; records are kept in memory and written when it can be written again");
            }
            stopped_ = true;
            return false;
        }
        kept_.pop_front();
        syncLater(fd);
    }
    if (stopped_) {
        stopped_ = false;
        if (report_) {
            report_("writing " + path_ + " again; " + std::to_string(keptBefore) +
                    " record(s) kept meanwhile are written");
        }
    }
    return true;
}

void RecordsFile::syncLater(int fd) {
    {
        std::lock_guard<std::mutex> lock(syncMutex_);
        toSync_.push_back(fd);
        if (!syncer_.joinable()) {
            syncer_ = std::thread([this] { syncLoop(); });
        }
    }
    syncWake_.notify_one();
}

void RecordsFile::syncLoop() {
    std::unique_lock<std::mutex> lock(syncMutex_);
    for (;;) {
        syncWake_.wait(lock, [this] { return stopping_ || !toSync_.empty(); });
        if (toSync_.empty()) {
            return;  // stopping, and everything written is synced
        }
        // Lines written meanwhile are synced together: one sync per file
        // (the last descriptor that wrote to it), then every descriptor closed.
        std::vector<int> fds;
        fds.swap(toSync_);
        lock.unlock();
        std::set<std::pair<dev_t, ino_t>> synced;
        for (auto it = fds.rbegin(); it != fds.rend(); ++it) {
            struct stat st {};
            if (::fstat(*it, &st) != 0 || synced.insert({st.st_dev, st.st_ino}).second) {
                ::fdatasync(*it);
            }
            ::close(*it);
        }
        lock.lock();
    }
}

}  // namespace qv
