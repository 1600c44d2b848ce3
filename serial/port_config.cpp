#include "serial/port_config.h"

#include <asm/termbits.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qv {

bool configureRawPort(int fd, int baudRate) {
    if (baudRate <= 0) return false;
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0) return false;
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                               IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = static_cast<speed_t>(baudRate);
    settings.c_ospeed = static_cast<speed_t>(baudRate);
    // VMIN 1: a non-blocking read with nothing waiting fails with EAGAIN, so
    // a read of 0 bytes means the line hung up.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &settings) != 0) return false;

    // The driver keeps the nearest rate it can make; one it cannot come close
    // to is refused.
    struct termios2 applied {};
    if (::ioctl(fd, TCGETS2, &applied) != 0) return false;
    const long wanted = baudRate;
    const long got = static_cast<long>(applied.c_ospeed);
    if (std::labs(got - wanted) * 100 > wanted * 3) return false;
    return (applied.c_cflag & CSIZE) == CS8 && (applied.c_cflag & (PARENB | CSTOPB | CRTSCTS)) == 0;
}

bool clearRts(int fd) {
    int bits = TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIC, &bits) == 0) return true;
    return errno == ENOTTY || errno == EINVAL;
}

void requestLowLatency(int fd, const std::string& devicePath) {
    struct serial_struct serial {};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        (void)::ioctl(fd, TIOCSSERIAL, &serial);
    }
    const auto slash = devicePath.rfind('/');
    const std::string name = slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
    if (name.empty()) return;
    const std::string timerPath = "/sys/class/tty/" + name + "/device/latency_timer";
    if (::access(timerPath.c_str(), W_OK) != 0) return;
    const int timer = ::open(timerPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (timer < 0) return;
    (void)!::write(timer, "1", 1);
    ::close(timer);
}

bool flushPortQueues(int fd) { return ::ioctl(fd, TCFLSH, TCIOFLUSH) == 0; }

void releaseAndClose(int fd) {
    (void)::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

namespace {

// Unix 98 pseudo-terminal slaves (/dev/pts/N): majors 136 to 143.
bool isPseudoTerminal(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

}  // namespace

bool claimExclusive(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    // A pseudo-terminal keeps TIOCEXCL for as long as its other side is open,
    // also after a process killed with the port open, which could not give it
    // up: no ordinary user could open the port again until the simulator or
    // the network serial bridge behind it restarted. There the lock alone
    // keeps a second tool away.
    if (isPseudoTerminal(fd)) return true;
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) return false;
    return true;
}

}  // namespace qv
