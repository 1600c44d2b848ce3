#include "platform/file_replace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

std::string failure(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// The file a write goes to: the target of a symbolic link, so the link stays.
std::string writeTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            std::string target(resolved);
            std::free(resolved);
            return target;
        }
    }
    return path;
}

struct PathParts {
    std::string directory;  // with its trailing '/'; empty for the working directory
    std::string base;
};

PathParts split(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// ".<name>.tmp" then the writer's process id, '_' and a counter.
std::string tempPrefix(const std::string& base) { return "." + base + ".tmp"; }

bool writeAllAt(int fd, std::string_view data) {
    off_t offset = 0;
    while (!data.empty()) {
        const ssize_t put = ::pwrite(fd, data.data(), data.size(), offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(put));
        offset += put;
    }
    return true;
}

void syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // the rename is done either way; this only makes it durable sooner
    ::close(fd);
}

// Rewrites the existing file itself: same inode, owner, mode and links.
std::string rewriteInPlace(const std::string& target, std::string_view text) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failure("cannot write", target, errno);
    // Room first, so a full disk fails before the old text is touched.
    const int reserved = text.empty() ? 0 : ::posix_fallocate(fd, 0, static_cast<off_t>(text.size()));
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) {
        ::close(fd);
        return failure("cannot write", target, reserved);
    }
    if (!writeAllAt(fd, text) || ::ftruncate(fd, static_cast<off_t>(text.size())) != 0 || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return failure("cannot write", target, error);
    }
    if (::close(fd) != 0) return failure("cannot write", target, errno);
    return {};
}

// A new file beside the target; nullopt with errno set when none can be made.
std::optional<int> createTemp(const PathParts& parts, std::string& tempPath) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath =
            parts.directory + tempPrefix(parts.base) + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        // 0666 lets the umask decide, as for any new file.
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

// The temporary file takes the old file's owner, group and mode; false when
// the owner or group cannot be given (that needs privilege).
bool takeOver(int fd, const struct stat& old) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return false;
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

std::string replaceFileText(const std::string& path, std::string_view text) {
    const std::string target = writeTarget(path);
    const PathParts parts = split(target);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) return failure("cannot write", target, EISDIR);
    if (exists && old.st_nlink > 1) return rewriteInPlace(target, text);

    std::string temp;
    const std::optional<int> made = createTemp(parts, temp);
    if (!made) {
        const int error = errno;
        if (exists) return rewriteInPlace(target, text);
        return failure("cannot create", target, error);
    }
    const int fd = *made;
    if (exists && !takeOver(fd, old)) {
        ::close(fd);
        ::unlink(temp.c_str());
        return rewriteInPlace(target, text);
    }
    bool written = writeAllAt(fd, text) && ::fsync(fd) == 0;
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(temp.c_str());
        // A full disk takes no new file, yet the old one's blocks may hold
        // the new text: it is rewritten in place, room made first.
        if (exists) return rewriteInPlace(target, text);
        return failure("cannot write", target, error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temp.c_str());
        if (exists) return rewriteInPlace(target, text);  // a mount point, for one
        return failure("cannot create", target, renameError);
    }
    syncDirectory(parts.directory);
    return {};
}

void removeStaleReplaceTemps(const std::string& path) {
    const PathParts parts = split(writeTarget(path));
    const std::string prefix = tempPrefix(parts.base);
    DIR* directory = ::opendir(parts.directory.empty() ? "." : parts.directory.c_str());
    if (directory == nullptr) return;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view rest = name.substr(prefix.size());
        const auto underscore = rest.find('_');
        if (underscore == std::string_view::npos || underscore == 0) continue;
        const std::string pidText(rest.substr(0, underscore));
        char* end = nullptr;
        const long pid = std::strtol(pidText.c_str(), &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        // A writer still running may be about to rename its file.
        if (pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
        ::unlink((parts.directory + std::string(name)).c_str());
    }
    ::closedir(directory);
}

}  // namespace qv
