/*
 * Watches for changes to the set of USB serial ports in the port table from a background thread.
 * The thread polls a stop eventfd, an inotify watch on the table directory and an optional udev
 * monitor, and it also wakes every rescanMs. After each wake it rereads the table's USB ports and
 * compares them with known_, reporting a removal before an arrival. The constructor sets up every
 * descriptor and known_ before it starts the thread, because run reads them. The destructor
 * signals the stop descriptor and joins the thread before it frees anything.
 */
#include "ports/device_watcher.h"

#include "platform/window_messages.h"
#include "ports/present_ports.h"
#include "ports/usb_serial_links.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdint>
#include <libudev.h>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// Only entries that have a USB id count, whether the id comes from their .usb file or from sysfs.
PortNameSet usbPortsOf(const std::string& portsDir) {
    PortNameSet names;
    for (const PresentPort& port : readPresentPorts(portsDir, sysfsRoot()))
        if (port.usbId) names.insert(port.name);
    return names;
}

// The descriptor is non-blocking, so the loop ends once the queue is empty. The events are thrown
// away because lookAgain rereads the whole table anyway.
void drain(int fd) {
    std::array<char, 4096> buffer;
    while (read(fd, buffer.data(), buffer.size()) > 0) {}
}

}  // namespace

struct DeviceWatcher::UdevMonitor {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;

    UdevMonitor() {
        context = udev_new();
        if (context == nullptr) return;
        // Without the udev daemon (a container) only the kernel's own events come.
        const bool daemonRuns = access("/run/udev/control", F_OK) == 0;
        monitor = udev_monitor_new_from_netlink(context, daemonRuns ? "udev" : "kernel");
        // If any setup step fails, monitor is left null, so fd() gives -1 and poll skips that
        // slot.
        if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor != nullptr) udev_monitor_unref(monitor);
            monitor = nullptr;
        }
    }
    ~UdevMonitor() {
        if (monitor != nullptr) udev_monitor_unref(monitor);
        if (context != nullptr) udev_unref(context);
    }
    int fd() const { return monitor != nullptr ? udev_monitor_get_fd(monitor) : -1; }

    // Reads the waiting events; true when one concerns a USB serial device.
    bool receiveUsbSerialEvents() {
        bool any = false;
        // Reads every waiting device, even after a match, so the same events do not wake poll
        // again.
        while (udev_device* device = udev_monitor_receive_device(monitor)) {
            const std::string_view name = udev_device_get_sysname(device) ? udev_device_get_sysname(device) : "";
            if (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) any = true;
            udev_device_unref(device);
        }
        return any;
    }
};

DeviceWatcher::DeviceWatcher(Notify notify, Options options)
    : notify_(std::move(notify)), options_(std::move(options)) {
    mkdir(options_.portsDir.c_str(), 0777);  // inotify needs the directory; fails harmlessly when present
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // If the watch cannot be added, only udev and the periodic rescan are left to notice changes.
    if (inotifyFd_ >= 0 &&
        inotify_add_watch(inotifyFd_, options_.portsDir.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
        close(inotifyFd_);
        inotifyFd_ = -1;
    }
    if (options_.useUdev) {
        udev_ = new UdevMonitor;
        // Devices that are already plugged in are linked before known_ is taken, so they count as
        // present and are not reported as arrivals.
        linkUsbSerialDevices(options_.portsDir);
    }
    known_ = usbPortsOf(options_.portsDir);
    thread_ = std::thread([this] { run(); });
}

DeviceWatcher::~DeviceWatcher() {
    const std::uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) < 0) {
        // An eventfd write fails only when the counter would overflow; the
        // thread is woken either way.
    }
    // The join must come before udev_ is deleted and the descriptors are closed, because run still
    // uses them until it returns.
    thread_.join();
    delete udev_;
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (stopFd_ >= 0) close(stopFd_);
}

DeviceWatcher::Notify DeviceWatcher::postingTo(MessageLoop& loop) {
    // The change number sent with the message is always 0.
    return [&loop](WParam event) { loop.post(WM_DEVICECHANGE, event, 0); };
}

void DeviceWatcher::run() {
    const int udevFd = udev_ != nullptr ? udev_->fd() : -1;
    for (;;) {
        // The array is rebuilt on each pass because poll writes revents. Slots holding -1 are
        // ignored by poll.
        std::array<pollfd, 3> fds{{{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}, {udevFd, POLLIN, 0}}};
        // A timeout returns 0 and still falls through to lookAgain. This periodic look is what
        // catches a link whose device vanished silently.
        const int ready = poll(fds.data(), fds.size(), options_.rescanMs);
        // After EINTR all revents stay zero, so the pass only rescans the table. Any other poll
        // error ends the thread without a notification.
        if (ready < 0 && errno != EINTR) return;
        // The stop check comes first, so nothing is reported once the destructor has signalled.
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) drain(inotifyFd_);
        // fds[2] can only be ready when udev_ exists, because udevFd is -1 otherwise.
        const bool udevChange = fds[2].revents != 0 && udev_->receiveUsbSerialEvents();
        lookAgain(udevChange);
    }
}

void DeviceWatcher::lookAgain(bool linkNewDevices) {
    if (linkNewDevices) linkUsbSerialDevices(options_.portsDir);
    PortNameSet current = usbPortsOf(options_.portsDir);
    const auto order = current.key_comp();
    // For example, with known {COM3, COM5} and current {COM5, COM7}, both tests are true, so a
    // removal and then an arrival are posted.
    const bool removed = !std::includes(current.begin(), current.end(), known_.begin(), known_.end(), order);
    const bool added = !std::includes(known_.begin(), known_.end(), current.begin(), current.end(), order);
    known_ = std::move(current);
    if (removed) notify_(DBT_DEVICEREMOVECOMPLETE);
    if (added) notify_(DBT_DEVICEARRIVAL);
}

}  // namespace qv
