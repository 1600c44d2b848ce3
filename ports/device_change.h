#pragma once
// Following the USB serial ports as they come and go: WM_DEVICECHANGE posted
// to the window's loop for the channel ports to handle.
#include "platform/message_loop.h"
#include "ports/device_watcher.h"
#include "ports/port_enumeration.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qv {

class ChannelPorts;

// While it lives, `ports` follow device changes: a DeviceWatcher on the port
// table (and udev) posts WM_DEVICECHANGE to the window's loop, numbered, and
// the window hands it to the ports' deviceChangeHandler, which runs
// onDeviceChange unless a listing made since the watcher reported it has
// already taken it (then it ends at once).
class DeviceChangeFollower {
public:
    DeviceChangeFollower(ChannelPorts& ports, MessageLoop& loop, bool useUdev = true);
    ~DeviceChangeFollower();
    DeviceChangeFollower(const DeviceChangeFollower&) = delete;
    DeviceChangeFollower& operator=(const DeviceChangeFollower&) = delete;

private:
    ChannelPorts& ports_;
    std::atomic<std::uint64_t> reported_{0};  // changes posted by the watcher
    std::uint64_t listedUpTo_ = 0;            // window thread: changes a listing has covered
    std::unique_ptr<DeviceWatcher> watcher_;
};

}  // namespace qv
