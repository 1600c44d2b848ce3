#include "log/records_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {

// Writes the line with a single write(2): O_APPEND places it whole at the end
// of the file whatever other writers do meanwhile. A write interrupted
// before it wrote anything is repeated; a partial write is a failure, not
// completed by a second write another process's line could come before.
std::string writeLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return "cannot open " + path + ": " + std::strerror(errno);
    }
    ssize_t written = -1;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    std::string failure;
    if (written < 0) {
        failure = "cannot write " + path + ": " + std::strerror(errno);
    } else if (static_cast<std::size_t>(written) != line.size()) {
        failure = "cannot write " + path + ": only " + std::to_string(written) + " of " +
                  std::to_string(line.size()) + " bytes written";
    }
    ::close(fd);
    return failure;
}

void syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
}

}  // namespace

std::string defaultRecordsPath(const std::string& programDir) {
    return programDir + "log/records.jsonl";
}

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
    const std::string failure = writeLine(path_, line);
    if (failure.empty()) {
        failing_ = false;
        syncLater(path_);
        return true;
    }
    if (!failing_ && report_) {
        report_(failure);
    }
    failing_ = true;
    return false;
}

void RecordsFile::syncLater(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(syncMutex_);
        syncPath_ = path;
        if (!syncer_.joinable()) {
            syncer_ = std::thread([this] { syncLoop(); });
        }
    }
    syncWake_.notify_one();
}

void RecordsFile::syncLoop() {
    std::unique_lock<std::mutex> lock(syncMutex_);
    for (;;) {
        syncWake_.wait(lock, [this] { return stopping_ || !syncPath_.empty(); });
        if (syncPath_.empty()) {
            return;  // stopping, and everything written is synced
        }
        // Lines written meanwhile are synced together.
        const std::string path = std::move(syncPath_);
        syncPath_.clear();
        lock.unlock();
        syncFile(path);
        lock.lock();
    }
}

}  // namespace qv
