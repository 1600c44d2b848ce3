#pragma once
// A read-only descriptor of an image file, shared by every image object that
// sends packets from the same file, so that a data packet costs one read
// instead of opening the file anew. A look at the path (current) notices a
// file replaced there (another inode, size or time) and a file gone, as
// opening it anew would: the data then come from the new file, or fail to
// open.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <sys/types.h>

namespace qv {

class SharedImageFile {
public:
    // What tells one file at a path from another that replaced it.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Stamp& other) const;
    };

    // The file now at `path`: `held` when it is still that file, else a
    // descriptor of the file there (shared with other users of the same
    // file). Null when no file can be opened there.
    static std::shared_ptr<const SharedImageFile> current(const std::string& path,
                                                          const std::shared_ptr<const SharedImageFile>& held);

    ~SharedImageFile();
    SharedImageFile(const SharedImageFile&) = delete;
    SharedImageFile& operator=(const SharedImageFile&) = delete;

    // Reads `count` bytes from `offset`; false when fewer are there.
    bool readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;

private:
    SharedImageFile(int fd, const Stamp& stamp) : fd_(fd), stamp_(stamp) {}
    int fd_;
    Stamp stamp_;
};

}  // namespace qv
