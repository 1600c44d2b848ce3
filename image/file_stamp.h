#pragma once
// What tells one file at a path from another that replaced it, or from
// itself rewritten: device, inode, size and times.
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

namespace qv {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

inline FileStamp fileStampOf(const struct stat& info) {
    return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// A file changed within the last two seconds may change again without its
// times moving (the file system's timestamp granularity), so until then its
// stamp does not tell it from its next version.
inline bool isSettled(const FileStamp& stamp) {
    constexpr time_t kSettledSeconds = 2;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t latest = stamp.modified.tv_sec > stamp.changed.tv_sec ? stamp.modified.tv_sec : stamp.changed.tv_sec;
    return now.tv_sec - latest >= kSettledSeconds;
}

}  // namespace qv
