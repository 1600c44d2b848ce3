#pragma once
// Binding USB serial ports to channel rows as they come and go: the window's
// WM_DEVICECHANGE handling, and what follows device changes for a window.
#include "platform/message_loop.h"
#include "ports/device_watcher.h"
#include "ports/port_enumeration.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qv {

class OperatorWindow;

// WM_DEVICECHANGE on the window thread, for an arrival or a removal; other
// events are ignored. The USB serial ports are listed once and every change
// against portList is handled, whichever event announced it: ports gone are
// unbound (a row showing one loses its selection), then ports come.
//  - During a USB batch a chip port that comes is opened for the first row
//    waiting for a chip, whose sync phase starts at once; any other port is
//    left alone, and no row loses its "USB".
//  - Otherwise each new port is bound to the lowest row that holds none and
//    did not choose "USB", and selected there; during a batch the chosen
//    rows' ports are opened.
// When the listing shows no change, it is taken again by timer
// (kDeviceRelistTimer, every 200 ms for at most 2 s): the window thread never
// waits for a device.
void onDeviceChange(OperatorWindow& window, WParam event);

// A tick of kDeviceRelistTimer: lists again, and ends the wait once a change
// shows or 2 s have passed.
void onDeviceRelistTimer(OperatorWindow& window);

// Gives row r the r-th port of `ports`, for rows 0 to min(count, number of
// ports) - 1, each box listing "USB" then `ports`, and records every row given
// a port in `assignedPorts`, so that a device arriving later goes to a row
// that has none. "USB" is a choice and binds no row.
void assignPortsInOrder(OperatorWindow& window, int count, const PortNameSet& ports);

// While it lives, `window` follows device changes: a DeviceWatcher on the
// port table (and udev) posts WM_DEVICECHANGE to the window's loop, numbered,
// and the window handles it with onDeviceChange, unless a listing made since
// the watcher reported it has already taken it (then it ends at once).
class DeviceChangeFollower {
public:
    explicit DeviceChangeFollower(OperatorWindow& window, bool useUdev = true);
    ~DeviceChangeFollower();
    DeviceChangeFollower(const DeviceChangeFollower&) = delete;
    DeviceChangeFollower& operator=(const DeviceChangeFollower&) = delete;

private:
    OperatorWindow& window_;
    std::atomic<std::uint64_t> reported_{0};  // changes posted by the watcher
    std::uint64_t listedUpTo_ = 0;            // window thread: changes a listing has covered
    std::unique_ptr<DeviceWatcher> watcher_;
};

}  // namespace qv
