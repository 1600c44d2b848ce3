#pragma once
// Binding USB serial ports to channel rows as they come and go: the window's
// WM_DEVICECHANGE handling, and what follows device changes for a window.
#include "platform/message_loop.h"
#include "ports/device_watcher.h"
#include "ports/port_enumeration.h"

#include <functional>
#include <memory>

namespace qv {

class OperatorWindow;

// WM_DEVICECHANGE on the window thread. An arrival binds every new port to the
// lowest free channel row, selects it in the row's port box and, during a
// batch, opens the chosen ports; a removal unbinds the ports gone and clears
// the selection of the row showing one. Other events are ignored.
//
// Each event re-lists the USB serial ports until the change it announces
// shows (every 200 ms, for at most 2 s; then it logs that and gives up).
// "USB" is a choice, never a port: no removal touches a row choosing it.
void onDeviceChange(OperatorWindow& window, WParam event);

// Gives row r the r-th port of `ports`, for rows 0 to min(count, number of
// ports) - 1, each box listing "USB" then `ports`, and records every row given
// a port in `assignedPorts`, so that a device arriving later goes to a row
// that has none. "USB" is a choice and binds no row.
void assignPortsInOrder(OperatorWindow& window, int count, const PortNameSet& ports);

// How the handler waits between two listings; tests replace it. An empty
// function restores the real sleep.
using DeviceChangeSleep = std::function<void(int milliseconds)>;
void setDeviceChangeSleep(DeviceChangeSleep sleep);

// While it lives, `window` follows device changes: a DeviceWatcher on the
// port table (and udev) posts WM_DEVICECHANGE to the window's loop, and the
// window handles it with onDeviceChange.
class DeviceChangeFollower {
public:
    explicit DeviceChangeFollower(OperatorWindow& window, bool useUdev = true);
    ~DeviceChangeFollower();
    DeviceChangeFollower(const DeviceChangeFollower&) = delete;
    DeviceChangeFollower& operator=(const DeviceChangeFollower&) = delete;

private:
    OperatorWindow& window_;
    std::unique_ptr<DeviceWatcher> watcher_;
};

}  // namespace qv
