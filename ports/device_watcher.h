#pragma once
// Device-change notifications: a thread watches the port table ports/
// (inotify) and udev's tty devices, and reports every change of the set of
// USB serial ports as the window's device-change message.
#include "platform/message_loop.h"
#include "ports/port_enumeration.h"

#include <functional>
#include <string>
#include <thread>

namespace qv {

// wParam of WM_DEVICECHANGE.
constexpr WParam DBT_DEVICEARRIVAL = 0x8000;
constexpr WParam DBT_DEVICEREMOVECOMPLETE = 0x8004;

class DeviceWatcher {
public:
    // Called on the watcher's thread with DBT_DEVICEARRIVAL or
    // DBT_DEVICEREMOVECOMPLETE.
    using Notify = std::function<void(WParam event)>;

    struct Options {
        std::string portsDir;  // ending in '/'; created when missing
        bool useUdev = true;   // also follow udev's tty devices and link new ones
        int rescanMs = 1000;   // also look again this often: a link whose device
                               // goes away without the link changing raises no event
    };

    // The set of USB serial ports is taken now; every later change of it is
    // reported: a removal first when ports went, then an arrival when ports
    // came. Without inotify or udev the periodic look still reports changes.
    DeviceWatcher(Notify notify, Options options);
    // Stops and joins the thread; no notification is made after it returns.
    ~DeviceWatcher();
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

    // A Notify that posts WM_DEVICECHANGE with the event to the window thread.
    static Notify postingTo(MessageLoop& loop);

private:
    void run();
    void lookAgain(bool linkNewDevices);

    Notify notify_;
    Options options_;
    PortNameSet known_;
    int stopFd_ = -1;
    int inotifyFd_ = -1;
    struct UdevMonitor;
    UdevMonitor* udev_ = nullptr;
    std::thread thread_;
};

}  // namespace qv
