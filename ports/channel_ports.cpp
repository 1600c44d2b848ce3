// Turning the rows' port choices into open ports for a batch, and following
// a USB chip that drops off the bus and comes back.
#include "ports/channel_ports.h"

#include "platform/format_text.h"
#include "ports/port_enumeration.h"
#include "serial/port_table.h"
#include "text/ui_text.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qv {

ChannelPorts::ChannelPorts(MessageLoop& loop, DownloadBatch& batch, PortRows& rows)
    : loop_(loop), batch_(batch), rows_(rows) {
    batch_.followChipsWith(this);
}

ChannelPorts::~ChannelPorts() { batch_.followChipsWith(nullptr); }

int ChannelPorts::rowWaitingForChip() const {
    for (int i = 0; i < rows_.count(); ++i) {
        if (rows_.choosesUsb(i) && batch_.channelWaitsForPort(i)) {
            return i;
        }
    }
    return -1;
}

void ChannelPorts::beginBatch() {
    // A search left by the last batch must not open a port for the new one.
    for (int n = kMinPortNumber; n <= kMaxPortNumber; ++n) stopFollowing(n);
    claims_.clear();
    portsAtStart_.clear();
    for (const PresentPort& port : listPresentChipPorts()) portsAtStart_.push_back(port.identity);
}

void ChannelPorts::endBatch() {
    // Also a row that found no chip at the start: its search runs under 0.
    for (int row = 0; row < rows_.count(); ++row) stopFollowing(batch_.channelTimerPort(row));
}

void ChannelPorts::stopFollowing(int portNumber) {
    loop_.killTimer(kPortGoneTimerBase + portNumber);
    loop_.killTimer(kReenumerateTimerBase + portNumber);
}

void ChannelPorts::followChip(int portNumber, bool reenumerate) {
    loop_.setTimer((reenumerate ? kReenumerateTimerBase : kPortGoneTimerBase) + portNumber,
                   reenumerate ? kReenumerateFirstPeriodMs : kPortGonePeriodMs);
}

int ChannelPorts::portFromChoice(const std::string& choice) {
    std::string upper = choice;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "USB") {
        // Not a chip another row has opened before either: it is to reset
        // first, and two rows on one chip would download it twice.
        const std::vector<PresentPort> free = freeChipPorts();
        if (free.empty()) {
            throw std::runtime_error(uiText(kTextNoPortFound));
        }
        batch_.logLine(uiTextFormat(kTextUsbPortFound, free.front().comNumber));
        return free.front().comNumber;
    }
    long long number = 0;
    for (std::size_t i = 3; i < upper.size() && std::isdigit(static_cast<unsigned char>(upper[i])); ++i) {
        number = std::min(number * 10 + (upper[i] - '0'), 1'000'000LL);
    }
    return static_cast<int>(number);
}

bool ChannelPorts::openChannelPort(int portNumber, int row) {
    const std::optional<PresentPort> present = findPresentPort(portNumber);
    const bool chip = present && isChipPort(*present);
    if (!batch_.openPort(portNumber, row, chip)) return false;
    if (chip) claims_.claim(*present);
    if (rows_.choosesUsb(row)) {
        rows_.setBoundPort(row, portName(portNumber));
    }
    return true;
}

std::vector<PresentPort> ChannelPorts::freeChipPorts() {
    std::vector<PresentPort> present = listPresentChipPorts();
    claims_.forgetGone(present);
    std::erase_if(present, [this](const PresentPort& port) {
        return batch_.isPortOpenInRecords(port.comNumber) || claims_.holds(port);
    });
    std::stable_partition(present.begin(), present.end(),
                          [this](const PresentPort& port) { return !batch_.broughtRepeatChip(port.comNumber); });
    return present;
}

bool ChannelPorts::giveChipPort(const PresentPort& port, int row) {
    const int previous = batch_.channelTimerPort(row);
    if (!openChannelPort(port.comNumber, row)) {
        batch_.logLine(uiTextFormat(kTextOpenFailed, port.comNumber));
        batch_.logOpenFailureReason(row, port.comNumber, false);
        return false;
    }
    batch_.logLine(formatText("索引【%d】\n", row));
    // The row waits no more: its watch for the last chip to go and its search
    // for the next one end here. The last chip's port stays claimed until it
    // is seen gone.
    for (int number : {previous, port.comNumber}) stopFollowing(number);
    // The chip has just come: closing its port to wait for it to go and come
    // back would reset it, and its return would be one more arrival, for ever.
    batch_.startSyncPhase(port.comNumber);
    keepWaitingRowsSearching();
    return true;
}

void ChannelPorts::keepWaitingRowsSearching() {
    for (int row = 0; row < rows_.count(); ++row) {
        if (!rows_.choosesUsb(row) || !batch_.channelWaitsForPort(row)) continue;
        const int number = batch_.channelTimerPort(row);
        if (!loop_.isTimerRunning(kReenumerateTimerBase + number)) {
            loop_.setTimer(kReenumerateTimerBase + number, kReenumerateAfterGonePeriodMs);
        }
    }
}

void ChannelPorts::offerFreeChipPorts() {
    if (rowWaitingForChip() < 0) return;
    for (const PresentPort& port : freeChipPorts()) {
        const int row = rowWaitingForChip();
        if (row < 0) return;
        giveChipPort(port, row);
    }
}

void ChannelPorts::openChannelPorts(bool failHard) {
    if (failHard) {
        // A row without a port (a name given twice) has nothing to download;
        // the run must not wait for it until its time limit.
        for (int i = 0; i < rows_.count(); ++i) {
            if (!rows_.hasSelection(i)) {
                batch_.markChannelEnded(i);
            }
        }
    }
    for (int i = 0; i < rows_.count(); ++i) {
        if (!rows_.hasSelection(i)) {
            continue;
        }
        int portNumber = 0;
        try {
            portNumber = portFromChoice(rows_.rowPortText(i));
        } catch (const std::exception&) {
            rows_.setRowStatus(i, uiText(kTextPortNotFound));
            // It waits for a chip port to come.
            if (batch_.usbMode()) keepWaitingRowsSearching();
            continue;
        }
        // A command-line channel that has ended stays ended: its chip, reset
        // after the download, must not be downloaded again.
        if (!batch_.channelWaitsForPort(i)) {
            continue;
        }
        if (openChannelPort(portNumber, i)) {
            batch_.logLine(formatText("索引【%d】\n", i));
            const std::optional<PortIdentity> opened = claims_.identityOf(portNumber);
            if (batch_.usbMode() && opened &&
                std::find(portsAtStart_.begin(), portsAtStart_.end(), *opened) == portsAtStart_.end()) {
                // A chip that has come back while the batch was starting (a
                // slow start) has reset already: closing it again could leave
                // it on the bus for good.
                batch_.startSyncPhase(portNumber);
            } else {
                batch_.shakeChannel(portNumber, false);
            }
            continue;
        }
        batch_.logLine(formatText(
            "[串口%d]打开失败!\n请检查：1、串口号是否正确；\n2、该串口号是否被其他程序占用；\n3、设备连接是否正常!",
            portNumber));
        const bool usbRow = batch_.usbMode() && rows_.choosesUsb(i);
        batch_.logOpenFailureReason(i, portNumber, !usbRow);
        if (usbRow) {
            // A chip port that went as it was opened (a chip resetting): the
            // row is bound to no port, and waits for the next chip port.
            keepWaitingRowsSearching();
            continue;
        }
        batch_.recordOpenFailure(i, portNumber, isChipPort(portNumber));
        if (failHard) {
            // The channel has ended: it counts towards the end of the run.
            batch_.markChannelEnded(i);
            batch_.endChannel(portNumber, "打开失败", false, i);
        } else {
            for (int r = 0; r < rows_.count(); ++r) {
                if (rows_.rowPortNumber(r) == portNumber) {
                    rows_.setRowStatus(r, "打开失败");
                }
            }
        }
    }
}

bool ChannelPorts::onTimer(int timerId) {
    if (isTimerOf(timerId, kPortGoneTimerBase)) {
        onPortGoneWatch(timerId - kPortGoneTimerBase);
    } else if (isTimerOf(timerId, kReenumerateTimerBase)) {
        onReenumerate(timerId - kReenumerateTimerBase);
    } else if (timerId == kDeviceRelistTimer) {
        onDeviceRelistTimer();
    } else {
        return false;
    }
    return true;
}

void ChannelPorts::releasePort(int portNumber) { forgetAssigned(formatText("COM%d", portNumber)); }

void ChannelPorts::forgetAssigned(const std::string& name) {
    const auto assigned = std::find_if(assignedPorts.begin(), assignedPorts.end(),
                                       [&name](const auto& entry) { return entry.first == name; });
    if (assigned != assignedPorts.end()) {
        assignedPorts.erase(assigned);
    }
}

bool ChannelPorts::chipPortStillThere(int portNumber) {
    const std::optional<PresentPort> port = findPresentPort(portNumber);
    if (!claims_.isClaimed(portNumber)) return port && isChipPort(*port);
    if (port && claims_.holds(*port)) return true;
    claims_.release(portNumber);
    return false;
}

void ChannelPorts::onPortGoneWatch(int portNumber) {
    const int timerId = kPortGoneTimerBase + portNumber;
    if (!batch_.downloading()) {
        loop_.killTimer(timerId);  // the batch has stopped
        return;
    }
    if (chipPortStillThere(portNumber)) {
        batch_.logLine(uiTextFormat(kTextPortStillThere, portNumber));
        // The row need not wait for its last chip to go before it takes the
        // next: that chip's port stays claimed meanwhile.
        keepWaitingRowsSearching();
        return;
    }
    loop_.killTimer(timerId);
    batch_.logLine("串口[" + std::to_string(portNumber) + "]已经消失");
    loop_.setTimer(kReenumerateTimerBase + portNumber, kReenumerateAfterGonePeriodMs);
}

void ChannelPorts::onReenumerate(int portNumber) {
    const int timerId = kReenumerateTimerBase + portNumber;
    if (!batch_.downloading()) {
        loop_.killTimer(timerId);  // a stopped batch opens no port
        return;
    }
    const std::vector<PresentPort> free = freeChipPorts();
    if (free.empty()) {
        batch_.logLine("未重新枚举到串口,继续查找");
        return;
    }
    // Each free port goes to one waiting row, lowest port to lowest row; an
    // ended command-line channel takes no further chip.
    for (const PresentPort& port : free) {
        const int row = rowWaitingForChip();
        if (row < 0) return;
        batch_.logLine(formatText("重新枚举到串口:COM%d\n", port.comNumber));
        if (giveChipPort(port, row)) {
            batch_.logLine(uiTextFormat(kTextOpenedStartHandshake, port.comNumber));
        }
    }
}

}  // namespace qv
