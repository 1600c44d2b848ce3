/*
 * Hands out one SharedImageFile per path and file stamp. current checks the path with stat, and
 * reuses `held` or a live entry of the process-wide table when the stamp matches and is settled;
 * otherwise it opens the file, holding small files in memory and keeping a descriptor for larger
 * ones. readAt serves bytes from memory or by pread. digestOf hashes a range through readAt and
 * caches each digest by offset and length under its own lock.
 */
#include "image/shared_image_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

std::mutex keptLock;
// By path; a descriptor closes with its last user.
std::map<std::string, std::weak_ptr<const SharedImageFile>> kept;

}  // namespace

std::shared_ptr<const SharedImageFile> SharedImageFile::current(const std::string& path,
                                                                const std::shared_ptr<const SharedImageFile>& held) {
    // A name with a NUL byte, cut short there, would name another file.
    if (path.find('\0') != std::string::npos) return nullptr;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return nullptr;
    const FileStamp stamp = fileStampOf(info);
    // A file changed just now is read again: it may have changed once more
    // without its stamp showing it.
    const bool settled = isSettled(stamp);
    // This fast path takes no lock: `held` is kept only when stat shows the same stamp and that
    // stamp is settled.
    if (held && held->stamp_ == stamp && settled) return held;

    std::lock_guard<std::mutex> guard(keptLock);
    // Entries whose last user is gone are dropped on every call, so the table keeps only paths
    // still in use.
    for (auto it = kept.begin(); it != kept.end();) {
        it = it->second.expired() ? kept.erase(it) : std::next(it);
    }
    std::weak_ptr<const SharedImageFile>& entry = kept[path];
    if (auto same = entry.lock(); same && same->stamp_ == stamp && settled) return same;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The file opened is the one to describe, should it have changed since.
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<SharedImageFile> file(new SharedImageFile(fd, fileStampOf(info)));
    // Up to 16 << 20 bytes are read into bytes_ and the descriptor is closed. A failed read
    // returns null, and the destructor of the freed object closes fd_.
    if (info.st_size <= kHeldInMemoryMaxBytes) {
        file->bytes_.resize(static_cast<std::size_t>(info.st_size));
        if (!file->readAt(0, file->bytes_.data(), file->bytes_.size())) return nullptr;
        ::close(file->fd_);
        file->fd_ = -1;
    }
    entry = file;
    return file;
}

SharedImageFile::~SharedImageFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool SharedImageFile::readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
    if (fd_ < 0) {
        // Written as a subtraction so offset + count cannot wrap: with 100 bytes held, offset 90
        // and count 20 fail.
        if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
        std::memcpy(out, bytes_.data() + offset, count);
        return true;
    }
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
        // An interrupted pread is retried; a result of zero means the file ended first.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<Sha256Digest> SharedImageFile::digestOf(std::uint64_t offset, std::uint64_t length) const {
    std::lock_guard<std::mutex> guard(digestsLock_);
    const auto range = std::make_pair(offset, length);
    if (const auto known = digests_.find(range); known != digests_.end()) return known->second;
    Sha256 hash;
    // One buffer of at most 64 KiB serves every read of the range.
    std::vector<std::uint8_t> piece(std::min<std::uint64_t>(length, 1 << 16));
    for (std::uint64_t done = 0; done < length;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece.size()));
        if (!readAt(offset + done, piece.data(), count)) return std::nullopt;
        hash.update(piece.data(), count);
        done += count;
    }
    return digests_[range] = hash.finish();
}

}  // namespace qv
