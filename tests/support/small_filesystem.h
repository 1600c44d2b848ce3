#pragma once
// A file system the test can fill up: a tmpfs of a few megabytes mounted on
// a scratch directory where the test may mount one (root), and removed
// again, also when the test fails. Elsewhere the directory is an ordinary
// one and "full" is a file size limit (RLIMIT_FSIZE) on the processes told
// of it: writes past the limit fail as on a full disk.
#include "support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::test {

class SmallFilesystem {
public:
    explicit SmallFilesystem(std::size_t megabytes = 4) {
        const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0777";
        mounted_ = ::mount("qv_small", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
        ::chmod(dir_.path().c_str(), 0777);  // for the ordinary user a test runs the tool as
        std::signal(SIGXFSZ, SIG_IGN);       // a write past the limit fails with EFBIG instead
    }
    ~SmallFilesystem() {
        makeRoom();
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    // The directory, with a trailing '/'.
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    bool isTmpfs() const { return mounted_; }

    // The disk is full from now on: on the tmpfs a filler file takes every
    // free block; otherwise `pid` (0: this process) may write no file past
    // `fileLimit` bytes.
    void fill(pid_t pid = 0, std::size_t fileLimit = 0) {
        if (mounted_) {
            const int fd = ::open(file(".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0) return;
            const std::string block(64 * 1024, 'f');
            for (std::size_t chunk : {block.size(), std::size_t{4096}, std::size_t{512}, std::size_t{1}}) {
                while (::write(fd, block.data(), chunk) > 0) {}
            }
            ::close(fd);
            return;
        }
        limited_ = pid;
        const rlimit limit{fileLimit, RLIM_INFINITY};
        ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr);
        limitSet_ = true;
    }
    // Space returns.
    void makeRoom() {
        if (mounted_) {
            ::unlink(file(".filler").c_str());
            return;
        }
        if (!limitSet_) return;
        const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        ::prlimit(limited_, RLIMIT_FSIZE, &none, nullptr);
        limitSet_ = false;
    }

private:
    TempDir dir_;
    bool mounted_ = false;
    bool limitSet_ = false;
    pid_t limited_ = 0;
};

}  // namespace qv::test
