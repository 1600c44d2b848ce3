#include "ports/device_change.h"

#include "app/operator_window.h"
#include "image/text_helpers.h"
#include "platform/format_text.h"
#include "ports/port_enumeration.h"
#include "serial/port_table.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

namespace {

constexpr int kRelistPauseMs = 200;
constexpr int kRelistLimitMs = 2000;

std::mutex sleepMutex;
DeviceChangeSleep sleepFunction;

void pause(int ms) {
    DeviceChangeSleep sleep;
    {
        std::lock_guard lock(sleepMutex);
        sleep = sleepFunction;
    }
    if (sleep) {
        sleep(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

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

// Steps 1 and 2 of both branches: list the USB serial ports until the
// change shows. The window is blocked meanwhile, so the wait is bounded.
// Returns false (after logging it) when nothing changed within the limit.
bool listUntilChanged(OperatorWindow& window, PortNameSet& current, bool arrival) {
    const int old = static_cast<int>(window.portList.size());
    window.logLine(formatText("旧设备数量:%d\n", old));
    const auto changed = [&] {
        if (static_cast<int>(current.size()) != old) return true;
        // The same count may still hide a change: a port replaced by another.
        return arrival ? !namesNotIn(current, window.portList).empty()
                       : !removedPorts(window.portList, current).empty();
    };
    listUsbSerialPorts(current);
    window.logLine(formatText("当前设备数量:%d\n", static_cast<int>(current.size())));
    for (int waited = 0; !changed(); waited += kRelistPauseMs) {
        if (waited >= kRelistLimitMs) {
            window.logLine(formatText("设备数量%d毫秒内未变化,放弃本次处理\n", kRelistLimitMs));
            return false;
        }
        pause(kRelistPauseMs);
        listUsbSerialPorts(current);  // names accumulate in the same set
        window.logLine(formatText("当前设备数量:%d\n", static_cast<int>(current.size())));
    }
    window.logLine("检测到设备数量变化\n");
    return true;
}

int lowestFreeChannel(const OperatorWindow& window) {
    for (int channel = 0; channel < window.channelCount; ++channel) {
        const bool held = std::any_of(window.assignedPorts.begin(), window.assignedPorts.end(),
                                      [channel](const auto& entry) { return entry.second == channel; });
        if (!held) return channel;
    }
    return -1;
}

void onArrival(OperatorWindow& window) {
    window.logLine("设备插入\n");
    PortNameSet current;
    if (!listUntilChanged(window, current, true)) return;
    const std::vector<std::string> added = namesNotIn(current, window.portList);
    if (added.empty()) {
        window.logLine("非预期设备\n");
        return;
    }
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
            window.openChannelPorts(false, true);
        } else {
            window.logLine("未处于正在下载\n");
        }
    }
}

void onRemoval(OperatorWindow& window) {
    window.logLine("设备拔出\n");
    PortNameSet current;
    if (!listUntilChanged(window, current, false)) return;
    for (const std::string& name : removedPorts(window.portList, current)) {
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
}

}  // namespace

void assignPortsInOrder(OperatorWindow& window, int count, const PortNameSet& ports) {
    const int assigned = window.rows.assignPortsInOrder(count, ports);
    auto name = ports.begin();
    for (int row = 0; row < assigned; ++row, ++name) {
        if (!isUsbChoice(*name)) window.assignedPorts.emplace_back(*name, row);
    }
}

void setDeviceChangeSleep(DeviceChangeSleep sleep) {
    std::lock_guard lock(sleepMutex);
    sleepFunction = std::move(sleep);
}

void onDeviceChange(OperatorWindow& window, WParam event) {
    if (event == DBT_DEVICEARRIVAL) {
        onArrival(window);
    } else if (event == DBT_DEVICEREMOVECOMPLETE) {
        onRemoval(window);
    }
}

DeviceChangeFollower::DeviceChangeFollower(OperatorWindow& window, bool useUdev) : window_(window) {
    window_.deviceChangeHandler = [this](WParam event) { onDeviceChange(window_, event); };
    watcher_ = std::make_unique<DeviceWatcher>(DeviceWatcher::postingTo(window_.loop),
                                               DeviceWatcher::Options{portTableDirectory(), useUdev});
}

DeviceChangeFollower::~DeviceChangeFollower() {
    watcher_.reset();
    window_.deviceChangeHandler = {};
}

}  // namespace qv
