/*
 * Puts out a file for another program through a temporary file in the same directory and a rename:
 * publishFile builds the temporary name, fills it with writeAll, closes it and renames it over the
 * path. After the temporary file is made, any failure removes it again, and every error comes back
 * as text naming the path and the system's reason.
 */
#include "platform/file_publish.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {

std::string failure(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        // An interrupted write is tried again.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write of zero bytes would loop forever; it becomes an EIO failure so a reason is
            // reported.
            if (put == 0) errno = EIO;
            return false;
        }
        // A partial write resumes with what is left.
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace

std::string publishFile(const std::string& path, std::string_view text) {
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/var/m/s.prom" in process 42 gives "/var/m/.s.prom.tmp42", in the same directory, so the
    // rename stays within one file system.
    const std::string temp = directory + "." + name + ".tmp" + std::to_string(::getpid());
    // 0644 less the umask: a scraper running as another user reads it.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failure("cannot write", path, errno);
    if (!writeAll(fd, text)) {
        // errno is saved before close and unlink can change it.
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return failure("cannot write", path, error);
    }
    // Close can report a failed write, so its result is checked too.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return failure("cannot write", path, error);
    }
    // rename replaces the path in one step, so a reader opens the old file or the new.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return failure("cannot replace", path, error);
    }
    return {};
}

}  // namespace qv
