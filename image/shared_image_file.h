#pragma once
// An image file's bytes, shared by every image object that sends packets from
// the same file, so that a data packet costs no opening of the file: a file
// of up to kHeldInMemoryMaxBytes is read once and held in memory (a packet
// costs no system call), a larger one is read through a kept read-only
// descriptor (one read per packet). A look at the path (current) notices a
// file replaced there (another inode, size or time) and a file gone, as
// opening it anew would: the data then come from the new file, or fail to
// open. A file changed within the last two seconds is read anew each time.
#include "image/file_stamp.h"
#include "image/sha256.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qv {

class SharedImageFile {
public:
    static constexpr off_t kHeldInMemoryMaxBytes = 16 << 20;

    // The file now at `path`: `held` when it is still that file, else a
    // descriptor of the file there (shared with other users of the same
    // file). Null when no file can be opened or read there.
    static std::shared_ptr<const SharedImageFile> current(const std::string& path,
                                                          const std::shared_ptr<const SharedImageFile>& held);

    ~SharedImageFile();
    SharedImageFile(const SharedImageFile&) = delete;
    SharedImageFile& operator=(const SharedImageFile&) = delete;

    // Reads `count` bytes from `offset`; false when fewer are there.
    bool readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;

    // The SHA-256 of `length` bytes from `offset`, the same bytes readAt
    // gives; worked out once per range, as every chip of a batch is sent the
    // same data. None when fewer bytes are there.
    std::optional<Sha256Digest> digestOf(std::uint64_t offset, std::uint64_t length) const;

private:
    SharedImageFile(int fd, const FileStamp& stamp) : fd_(fd), stamp_(stamp) {}
    int fd_;                           // -1 when the bytes are held
    std::vector<std::uint8_t> bytes_;  // the whole file, when held
    FileStamp stamp_;
    mutable std::mutex digestsLock_;
    mutable std::map<std::pair<std::uint64_t, std::uint64_t>, Sha256Digest> digests_;
};

}  // namespace qv
