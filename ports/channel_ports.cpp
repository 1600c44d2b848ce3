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

int ChannelPorts::rowWaitingForChip() const {
    for (int i = 0; i < rows_.count(); ++i) {
        if (rows_.choosesUsb(i) && batch_.channelWaitsForPort(i)) {
            return i;
        }
    }
    return -1;
}

int ChannelPorts::portFromChoice(const std::string& choice) {
    std::string upper = choice;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "USB") {
        // Not a chip another row has just let go of either: it is to reset
        // first, and two rows on one chip would download it twice.
        const int found = findFreeChipPort([this](int n) { return batch_.isPortTaken(n); });
        if (found == 0) {
            throw std::runtime_error(uiText(kTextNoPortFound));
        }
        batch_.logLine(uiTextFormat(kTextUsbPortFound, found));
        return found;
    }
    long long number = 0;
    for (std::size_t i = 3; i < upper.size() && std::isdigit(static_cast<unsigned char>(upper[i])); ++i) {
        number = std::min(number * 10 + (upper[i] - '0'), 1'000'000LL);
    }
    return static_cast<int>(number);
}

bool ChannelPorts::openChannelPort(int portNumber, int row) {
    const bool opened = batch_.openPort(portNumber, row, isChipPort(portNumber));
    if (opened && rows_.choosesUsb(row)) {
        rows_.setBoundPort(row, portName(portNumber));
    }
    return opened;
}

bool ChannelPorts::takeArrivedChipPort(int portNumber) {
    if (batch_.isPortOpenInRecords(portNumber)) {
        return false;
    }
    const int row = rowWaitingForChip();
    if (row < 0) {
        batch_.logLine(formatText("没有等待芯片的通道,COM%d留待重新枚举\n", portNumber));
        return false;
    }
    const int previous = batch_.channelTimerPort(row);
    if (!openChannelPort(portNumber, row)) {
        batch_.logLine(uiTextFormat(kTextOpenFailed, portNumber));
        batch_.logOpenFailureReason(row, portNumber, false);
        return false;
    }
    batch_.logLine(formatText("索引【%d】\n", row));
    if (previous != 0) {
        // The row waits no more: its watch for the last chip to go and its
        // search for the next one end here.
        batch_.loop.killTimer(kPortGoneTimerBase + previous);
        batch_.loop.killTimer(kReenumerateTimerBase + previous);
    }
    // The chip has just come: closing its port to wait for it to go and come
    // back would reset it, and its return would be one more arrival, for ever.
    batch_.startSyncPhase(portNumber);
    return true;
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
            continue;
        }
        // A command-line channel that has ended stays ended: its chip, reset
        // after the download, must not be downloaded again.
        if (!batch_.channelWaitsForPort(i)) {
            continue;
        }
        if (openChannelPort(portNumber, i)) {
            batch_.logLine(formatText("索引【%d】\n", i));
            batch_.shakeChannel(portNumber, false);
            continue;
        }
        batch_.logLine(formatText("[串口%d]打开失败!\n请检查：1、串口号是否正确；\n2、该串口号是否被其他程序占用；\n3、设备连接是否正常!",
                           portNumber));
        batch_.logOpenFailureReason(i, portNumber, true);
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

void ChannelPorts::onPortGoneWatch(int portNumber) {
    const int timerId = kPortGoneTimerBase + portNumber;
    if (!batch_.downloading) {
        batch_.loop.killTimer(timerId);  // the batch has stopped
        return;
    }
    const std::vector<int> present = listChipPorts();
    if (std::find(present.begin(), present.end(), portNumber) != present.end()) {
        batch_.logLine(uiTextFormat(kTextPortStillThere, portNumber));
        return;
    }
    batch_.loop.killTimer(timerId);
    batch_.logLine("串口[" + std::to_string(portNumber) + "]已经消失");
    batch_.loop.setTimer(kReenumerateTimerBase + portNumber, kReenumerateAfterGonePeriodMs);
}

void ChannelPorts::onReenumerate(int portNumber) {
    const int timerId = kReenumerateTimerBase + portNumber;
    if (!batch_.downloading) {
        batch_.loop.killTimer(timerId);  // a stopped batch opens no port
        return;
    }
    const int found = findFreeChipPort([this](int n) { return batch_.isPortTaken(n); });
    if (found == 0) {
        batch_.logLine("未重新枚举到串口,继续查找");
        return;
    }
    batch_.logLine(formatText("重新枚举到串口:COM%d\n", found));
    // An ended command-line channel takes no further chip.
    const int row = rowWaitingForChip();
    if (row < 0) {
        return;
    }
    if (!openChannelPort(found, row)) {
        batch_.logLine(uiTextFormat(kTextOpenFailed, found));
        batch_.logOpenFailureReason(row, found, false);
        return;
    }
    batch_.logLine(uiTextFormat(kTextOpenedStartHandshake, found));
    batch_.loop.killTimer(timerId);
    batch_.startSyncPhase(found);
}

}  // namespace qv
