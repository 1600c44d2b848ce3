#include "ports/device_change.h"

#include "image/text_helpers.h"
#include "platform/format_text.h"
#include "platform/window_messages.h"
#include "ports/channel_ports.h"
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
    std::set_difference(names.begin(), names.end(), other.begin(), other.end(), std::back_inserter(difference),
                        names.key_comp());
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
}  // namespace

int ChannelPorts::lowestFreeChannel() const {
    for (int channel = 0; channel < batch_.channelCount(); ++channel) {
        const bool held = std::any_of(assignedPorts.begin(), assignedPorts.end(),
                                      [channel](const auto& entry) { return entry.second == channel; });
        if (!held && !rows_.choosesUsb(channel)) return channel;
    }
    return -1;
}

void ChannelPorts::unbindRemoved(const std::string& name) {
    batch_.logLine(formatText("移除设备:%s\n", name.c_str()));
    forgetAssigned(name);
    int row = -1;
    for (int i = 0; i < rows_.count(); ++i) {
        if (rows_.hasSelection(i) && rows_.rowPortText(i) == name) {
            row = i;
            break;
        }
    }
    batch_.logLine(formatText("当前com:[%s]对应的通道索引为[%d]\n", name.c_str(), row));
    if (row >= 0) rows_.selectPortItem(row, -1);
    portList.erase(name);
}

// During a USB batch the rows keep their "USB": a port that arrives is only
// noted here; chip ports are offered to the rows waiting for a chip once all
// the arrivals are noted.
void ChannelPorts::noteArrivedInUsbBatch(const std::string& name) {
    const int portNumber = parsePortName(name);
    if (portNumber == 0 || !isChipPort(portNumber)) {
        batch_.logLine(formatText("[%s]不是芯片的USB端口,不绑定\n", name.c_str()));
    }
    portList.insert(name);
}

// Binds each new port to the lowest free row and selects it there; during a
// COM batch the chosen rows' ports are opened. Stops when no row is free,
// leaving the names not bound out of portList, so a later change offers them
// again.
void ChannelPorts::bindToFreeRows(const std::vector<std::string>& added, const PortNameSet& current) {
    for (const std::string& name : added) {
        const int bound = static_cast<int>(assignedPorts.size());
        batch_.logLine(formatText("已经绑定了【%d】个设备了\n", bound));
        if (bound >= batch_.channelCount()) return;
        const int channel = lowestFreeChannel();
        batch_.logLine(formatText("可用的通道索引为:%d\n", channel));
        if (channel < 0) return;
        assignedPorts.emplace_back(name, channel);
        rows_.fillPortBox(channel, current);
        const int item = 1 + indexInList(name, current);
        batch_.logLine(formatText("新分配的通道需要设置的值为:%d\n", item));
        rows_.selectPortItem(channel, item);
        portList.insert(name);  // bound: a later removal can unbind it
        if (batch_.downloading()) {
            batch_.logLine("处于正在下载\n");
            openChannelPorts(false);
        } else {
            batch_.logLine("未处于正在下载\n");
        }
    }
}

// Lists the USB serial ports once and handles every change against
// portList: the ports gone first, then the ports come. False when nothing
// changed.
bool ChannelPorts::takeChanges() {
    PortNameSet current;
    listUsbSerialPorts(current);
    batch_.logLine(formatText("当前设备数量:%d\n", static_cast<int>(current.size())));
    const std::vector<std::string> removed = removedPorts(portList, current);
    const std::vector<std::string> added = namesNotIn(current, portList);
    if (removed.empty() && added.empty()) return false;
    batch_.logLine("检测到设备数量变化\n");
    for (const std::string& name : removed) unbindRemoved(name);
    if (added.empty()) return true;
    if (batch_.downloading() && batch_.usbMode()) {
        for (const std::string& name : added) noteArrivedInUsbBatch(name);
        offerFreeChipPorts();
    } else {
        bindToFreeRows(added, current);
    }
    return true;
}

void ChannelPorts::assignPortsInOrder(int count, const PortNameSet& ports) {
    const int assigned = rows_.assignPortsInOrder(count, ports);
    auto name = ports.begin();
    for (int row = 0; row < assigned; ++row, ++name) {
        if (!isUsbChoice(*name)) assignedPorts.emplace_back(*name, row);
    }
}

void ChannelPorts::onDeviceChange(WParam event) {
    if (event == DBT_DEVICEARRIVAL) {
        batch_.logLine("设备插入\n");
    } else if (event == DBT_DEVICEREMOVECOMPLETE) {
        batch_.logLine("设备拔出\n");
    } else {
        return;
    }
    batch_.logLine(formatText("旧设备数量:%d\n", static_cast<int>(portList.size())));
    if (takeChanges()) return;
    // A chip port that went and came back under its name shows no change of
    // names, yet it is a new chip now.
    if (batch_.downloading() && batch_.usbMode()) offerFreeChipPorts();
    // The change announced does not show yet: look again by timer, so the
    // window goes on meanwhile.
    deviceRelistTicks_ = 0;
    if (!loop_.isTimerRunning(kDeviceRelistTimer)) loop_.setTimer(kDeviceRelistTimer, kRelistPeriodMs);
}

void ChannelPorts::onDeviceRelistTimer() {
    if (takeChanges()) {
        loop_.killTimer(kDeviceRelistTimer);
    } else if (++deviceRelistTicks_ >= kRelistLimitTicks) {
        loop_.killTimer(kDeviceRelistTimer);
        batch_.logLine(
            formatText("设备数量%d毫秒内未变化,放弃本次处理\n", static_cast<int>(kRelistPeriodMs) * kRelistLimitTicks));
    }
}

DeviceChangeFollower::DeviceChangeFollower(ChannelPorts& ports, MessageLoop& loop, bool useUdev) : ports_(ports) {
    ports_.deviceChangeHandler = [this](WParam event, LParam change) {
        // Every change the watcher had reported before a listing shows in
        // that listing: an event it covered has been handled already.
        if (change > 0 && static_cast<std::uint64_t>(change) <= listedUpTo_) return;
        listedUpTo_ = reported_.load();
        ports_.onDeviceChange(event);
    };
    watcher_ = std::make_unique<DeviceWatcher>(
        [this, &loop](WParam event) { loop.post(WM_DEVICECHANGE, event, static_cast<LParam>(++reported_)); },
        DeviceWatcher::Options{portTableDirectory(), useUdev});
}

DeviceChangeFollower::~DeviceChangeFollower() {
    watcher_.reset();
    ports_.deviceChangeHandler = {};
}

}  // namespace qv
