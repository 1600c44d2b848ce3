/*
 * Gives each simulated chip a raw pseudo-terminal and names it in `ports/` by a symbolic link
 * `COM<n>`, with an optional `COM<n>.usb` text file beside it. Both the file and the link are
 * first made under a hidden temporary name in the same directory and then renamed over their
 * target, so a reader sees the old entry or the new one but never a half-written one.
 */
#include "sim/sim_ports.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace qv::sim {

namespace {

// Reads errno when called, so callers build the error before any clean-up call that could
// overwrite it.
std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Replaces `target` atomically with what was made at `temporary`.
void moveInto(const std::string& temporary, const std::string& target) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::runtime_error error = systemError("cannot create " + target);
        ::unlink(temporary.c_str());
        throw error;
    }
}

// For example directory "x/ports/", name "COM3" and process 1234 give "x/ports/.COM3.tmp1234": it
// sits beside the target so the rename stays in one directory, and the process id keeps two
// simulators' temporaries apart.
std::string temporaryName(const std::string& directory, const std::string& name) {
    return directory + "." + name + ".tmp" + std::to_string(::getpid());
}

}  // namespace

Pty openPty() {
    Pty pty;
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty.master < 0) throw systemError("posix_openpt");
    char name[64];
    if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0 || ::ptsname_r(pty.master, name, sizeof name) != 0) {
        const std::runtime_error error = systemError("pseudo-terminal set-up");
        ::close(pty.master);
        throw error;
    }
    pty.slavePath = name;
    // The settings stay with the terminal while the master is open; the host
    // that opens the slave later finds it raw already.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave < 0 || ::tcgetattr(slave, &settings) != 0) {
        const std::runtime_error error = systemError(std::string("cannot set up ") + name);
        if (slave >= 0) ::close(slave);
        ::close(pty.master);
        throw error;
    }
    ::cfmakeraw(&settings);
    // CLOCAL ignores the modem control lines and CREAD turns the receiver on, so the terminal
    // takes bytes without waiting for a carrier.
    settings.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(slave, TCSANOW, &settings);
    ::close(slave);
    return pty;
}

void closePty(Pty& pty) {
    if (pty.master >= 0) ::close(pty.master);
    // Reset after closing so a second call closes nothing.
    pty.master = -1;
    pty.slavePath.clear();
}

SimPortTable::SimPortTable(const std::string& programDir) {
    directory_ = programDir;
    if (directory_.empty()) directory_ = ".";
    // An empty directory becomes "./" and "dir" becomes "dir/" so that "ports/" can be appended;
    // only these two levels are created, not missing parents.
    if (directory_.back() != '/') directory_ += '/';
    if (::mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST) {
        throw systemError("cannot create " + directory_);
    }
    directory_ += "ports/";
    if (::mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST) {
        throw systemError("cannot create " + directory_);
    }
}

std::string SimPortTable::path(int com) const { return directory_ + "COM" + std::to_string(com); }

bool SimPortTable::isFree(int com) const {
    struct stat st {};
    if (::lstat(path(com).c_str(), &st) != 0) return true;
    // lstat looks at the entry itself: a live link or any other kind of file makes the number
    // taken, while only a link whose target cannot be reached counts as free.
    return S_ISLNK(st.st_mode) && ::stat(path(com).c_str(), &st) != 0;
}

void SimPortTable::publish(int com, const std::string& device, const std::string& usbId) {
    const std::string link = path(com);
    const std::string usbFile = link + ".usb";
    if (usbId.empty()) {
        ::unlink(usbFile.c_str());
    } else {
        const std::string temporary = temporaryName(directory_, "COM" + std::to_string(com) + ".usb");
        std::FILE* out = std::fopen(temporary.c_str(), "w");
        if (out == nullptr) throw systemError("cannot write " + temporary);
        const bool written = std::fprintf(out, "%s\n", usbId.c_str()) > 0;
        // A failed write or close removes the temporary so it does not linger in the table.
        if (std::fclose(out) != 0 || !written) {
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot write " + temporary);
        }
        moveInto(temporary, usbFile);
    }
    relink(com, device);
}

void SimPortTable::relink(int com, const std::string& device) {
    const std::string temporary = temporaryName(directory_, "COM" + std::to_string(com));
    ::unlink(temporary.c_str());
    if (::symlink(device.c_str(), temporary.c_str()) != 0) {
        throw systemError("cannot link " + temporary);
    }
    moveInto(temporary, path(com));
}

void SimPortTable::unpublish(int com) {
    ::unlink(path(com).c_str());
    ::unlink((path(com) + ".usb").c_str());
}

}  // namespace qv::sim
