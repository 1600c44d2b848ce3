#include "ports/device_change.h"

#include "app/operator_window.h"
#include "image/text_helpers.h"
#include "platform/format_text.h"
#include "platform/window_messages.h"
#include "ports/port_enumeration.h"
#include "serial/port_table.h"

#include <algorithm>
#include <vector>

namespace qv {

namespace {

constexpr std::uint32_t kRelistPeriodMs = 200;
constexpr int kRelistLimitTicks = 10;  // 2 s

std::vector<std::string> namesNotIn(const PortNameSet& names, const PortNameSet& other) {
    std::vector<std::string> difference;
    std::set_difference(names.begin(), names.end(), other.begin(), other.end(), std::back_inserter(difference));
    return difference;
}

// Position of `name` in `ports`, compared ignoring case; -1 when absent.
int indexInList(const std::string& name, const PortNameSet& ports) {
    int index = 0;
    for (const std::string& port : ports) {
        if (equalsNoCase(port, name)) return index;
        ++index;
    }
    return -1;
}

// "USB" stands for whichever chip port is free; it is never present itself.
bool isUsbChoice(const std::string& name) { return equalsNoCase(name, kUsbChoice); }

std::vector<std::string> removedPorts(const PortNameSet& portList, const PortNameSet& current) {
    std::vector<std::string> removed = namesNotIn(portList, current);
    std::erase_if(removed, isUsbChoice);
    return removed;
}

// The lowest row that holds no port and did not choose "USB": the operator's
// "USB" is a choice a device never overwrites.
int lowestFreeChannel(const OperatorWindow& window) {
    for (int channel = 0; channel < window.channelCount; ++channel) {
        const bool held = std::any_of(window.assignedPorts.begin(), window.assignedPorts.end(),
                                      [channel](const auto& entry) { return entry.second == channel; });
        if (!held && !window.rows.choosesUsb(channel)) return channel;
    }
    return -1;
}

void unbindRemoved(OperatorWindow& window, const std::string& name) {
    window.logLine(formatText("移除设备:%s\n", name.c_str()));
    const auto assigned = std::find_if(window.assignedPorts.begin(), window.assignedPorts.end(),
                                       [&name](const auto& entry) { return entry.first == name; });
    if (assigned != window.assignedPorts.end()) window.assignedPorts.erase(assigned);
    int row = -1;
    for (int i = 0; i < window.rows.count(); ++i) {
        if (window.rows.hasSelection(i) && window.rows.rowPortText(i) == name) {
            row = i;
            break;
        }
    }
    window.logLine(formatText("当前com:[%s]对应的通道索引为[%d]\n", name.c_str(), row));
    if (row >= 0) window.rows.selectPortItem(row, -1);
    window.portList.erase(name);
}

// During a USB batch the rows keep their "USB": a chip port that arrives is
// opened for a row waiting for a chip, and any other port is left alone.
void offerToUsbRows(OperatorWindow& window, const std::string& name) {
    const int portNumber = parsePortName(name);
    if (portNumber == 0 || !isChipPort(portNumber)) {
        window.logLine(formatText("[%s]不是芯片的USB端口,不绑定\n", name.c_str()));
    } else {
        window.takeArrivedChipPort(portNumber);
    }
    window.portList.insert(name);
}

// Binds each new port to the lowest free row and selects it there; during a
// COM batch the chosen rows' ports are opened. Stops when no row is free,
// leaving the names not bound out of portList, so a later change offers them
// again.
void bindToFreeRows(OperatorWindow& window, const std::vector<std::string>& added, const PortNameSet& current) {
    for (const std::string& name : added) {
        const int bound = static_cast<int>(window.assignedPorts.size());
        window.logLine(formatText("已经绑定了【%d】个设备了\n", bound));
        if (bound >= window.channelCount) return;
        const int channel = lowestFreeChannel(window);
        window.logLine(formatText("可用的通道索引为:%d\n", channel));
        if (channel < 0) return;
        window.assignedPorts.emplace_back(name, channel);
        window.rows.fillPortBox(channel, current);
        const int item = 1 + indexInList(name, current);
        window.logLine(formatText("新分配的通道需要设置的值为:%d\n", item));
        window.rows.selectPortItem(channel, item);
        window.portList.insert(name);  // bound: a later removal can unbind it
        if (window.downloading) {
            window.logLine("处于正在下载\n");
            window.openChannelPorts(false);
        } else {
            window.logLine("未处于正在下载\n");
        }
    }
}

// Lists the USB serial ports once and handles every change against
// portList: the ports gone first, then the ports come. False when nothing
// changed.
bool takeChanges(OperatorWindow& window) {
    PortNameSet current;
    listUsbSerialPorts(current);
    window.logLine(formatText("当前设备数量:%d\n", static_cast<int>(current.size())));
    const std::vector<std::string> removed = removedPorts(window.portList, current);
    const std::vector<std::string> added = namesNotIn(current, window.portList);
    if (removed.empty() && added.empty()) return false;
    window.logLine("检测到设备数量变化\n");
    for (const std::string& name : removed) unbindRemoved(window, name);
    if (added.empty()) return true;
    if (window.downloading && window.usbMode) {
        for (const std::string& name : added) offerToUsbRows(window, name);
    } else {
        bindToFreeRows(window, added, current);
    }
    return true;
}

}  // namespace

void assignPortsInOrder(OperatorWindow& window, int count, const PortNameSet& ports) {
    const int assigned = window.rows.assignPortsInOrder(count, ports);
    auto name = ports.begin();
    for (int row = 0; row < assigned; ++row, ++name) {
        if (!isUsbChoice(*name)) window.assignedPorts.emplace_back(*name, row);
    }
}

void onDeviceChange(OperatorWindow& window, WParam event) {
    if (event == DBT_DEVICEARRIVAL) {
        window.logLine("设备插入\n");
    } else if (event == DBT_DEVICEREMOVECOMPLETE) {
        window.logLine("设备拔出\n");
    } else {
        return;
    }
    window.logLine(formatText("旧设备数量:%d\n", static_cast<int>(window.portList.size())));
    if (takeChanges(window)) return;
    // The change announced does not show yet: look again by timer, so the
    // window goes on meanwhile.
    window.deviceRelistTicks = 0;
    if (!window.loop.isTimerRunning(kDeviceRelistTimer)) window.loop.setTimer(kDeviceRelistTimer, kRelistPeriodMs);
}

void onDeviceRelistTimer(OperatorWindow& window) {
    if (takeChanges(window)) {
        window.loop.killTimer(kDeviceRelistTimer);
    } else if (++window.deviceRelistTicks >= kRelistLimitTicks) {
        window.loop.killTimer(kDeviceRelistTimer);
        window.logLine(formatText("设备数量%d毫秒内未变化,放弃本次处理\n",
                                  static_cast<int>(kRelistPeriodMs) * kRelistLimitTicks));
    }
}

DeviceChangeFollower::DeviceChangeFollower(OperatorWindow& window, bool useUdev) : window_(window) {
    window_.deviceChangeHandler = [this](WParam event, LParam change) {
        // Every change the watcher had reported before a listing shows in
        // that listing: an event it covered has been handled already.
        if (change > 0 && static_cast<std::uint64_t>(change) <= listedUpTo_) return;
        listedUpTo_ = reported_.load();
        onDeviceChange(window_, event);
    };
    MessageLoop& loop = window_.loop;
    watcher_ = std::make_unique<DeviceWatcher>(
        [this, &loop](WParam event) { loop.post(WM_DEVICECHANGE, event, static_cast<LParam>(++reported_)); },
        DeviceWatcher::Options{portTableDirectory(), useUdev});
}

DeviceChangeFollower::~DeviceChangeFollower() {
    watcher_.reset();
    window_.deviceChangeHandler = {};
}

}  // namespace qv
