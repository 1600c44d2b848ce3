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
    } else if (::fdatasync(fd) != 0 && errno != EINVAL) {
        failure = "cannot flush " + path + ": " + std::strerror(errno);
    }
    if (::close(fd) != 0 && failure.empty() && errno != EINTR) {
        failure = "cannot close " + path + ": " + std::strerror(errno);
    }
    return failure;
}

}  // namespace

std::string defaultRecordsPath(const std::string& programDir) {
    return programDir + "log/records.jsonl";
}

bool RecordsFile::append(const std::string& line) {
    if (!enabled()) {
        return false;
    }
    const std::string failure = writeLine(path_, line);
    if (failure.empty()) {
        failing_ = false;
        return true;
    }
    if (!failing_ && report_) {
        report_(failure);
    }
    failing_ = true;
    return false;
}

}  // namespace qv
