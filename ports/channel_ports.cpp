// Turning the rows' port choices into open ports for a batch.
#include "app/operator_window.h"

#include "platform/format_text.h"
#include "ports/port_enumeration.h"
#include "serial/port_table.h"
#include "text/ui_text.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qv {

bool OperatorWindow::isPortOpenInRecords(int portNumber) const {
    for (const auto& record : registry.records) {
        if (record->port.isOpen && record->port.portNumber == portNumber) {
            return true;
        }
    }
    return false;
}

bool OperatorWindow::isPortTaken(int portNumber) const {
    return isPortOpenInRecords(portNumber) || loop.isTimerRunning(kPortGoneTimerBase + portNumber);
}

int OperatorWindow::rowWaitingForChip() const {
    for (int i = 0; i < rows.count() && static_cast<std::size_t>(i) < registry.records.size(); ++i) {
        const SerialEx& record = *registry.records[static_cast<std::size_t>(i)];
        if (rows.choosesUsb(i) && !record.port.isOpen && !record.finished) {
            return i;
        }
    }
    return -1;
}

int OperatorWindow::portFromChoice(const std::string& choice) {
    std::string upper = choice;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "USB") {
        // Not a chip another row has just let go of either: it is to reset
        // first, and two rows on one chip would download it twice.
        const int found = findFreeChipPort([this](int n) { return isPortTaken(n); });
        if (found == 0) {
            throw std::runtime_error(uiText(kTextNoPortFound));
        }
        logLine(uiTextFormat(kTextUsbPortFound, found));
        return found;
    }
    long long number = 0;
    for (std::size_t i = 3; i < upper.size() && std::isdigit(static_cast<unsigned char>(upper[i])); ++i) {
        number = std::min(number * 10 + (upper[i] - '0'), 1'000'000LL);
    }
    return static_cast<int>(number);
}

bool OperatorWindow::openChannelPort(int portNumber, int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= registry.records.size()) {
        return false;
    }
    SerialEx& record = *registry.records[static_cast<std::size_t>(row)];
    // A port serves one channel at a time. Its exclusive open does not hold
    // against a privileged process, so a port another channel has open counts
    // as taken here, as an occupied port would: two readers on one device
    // would each get part of the chip's replies.
    if (!record.port.isOpen && isPortOpenInRecords(portNumber)) {
        return false;
    }
    const bool opened = record.port.open(portNumber, registry.baudRate(), &loop);
    if (opened) {
        logLine(formatText("串口[%d] 索引为[%d]打开成功", portNumber, row));
        // Whoever opens it (Start, a device change, the re-enumeration of a
        // USB chip), the record now serves this row with a fresh chip: its
        // results go to the row, a chip USB port gets the sync pattern once,
        // and its timers run under this number.
        record.channelIndex = row;
        record.isUsb = isChipPort(portNumber);
        record.secondDownloadPending = false;
        record.finished = false;
        record.extraIndex = 0;
        record.active = true;
        record.timerPortNumber = portNumber;
        if (rows.choosesUsb(row)) {
            rows.setBoundPort(row, portName(portNumber));
        }
    }
    return opened;
}

bool OperatorWindow::takeArrivedChipPort(int portNumber) {
    if (isPortOpenInRecords(portNumber)) {
        return false;
    }
    const int row = rowWaitingForChip();
    if (row < 0) {
        logLine(formatText("没有等待芯片的通道,COM%d留待重新枚举\n", portNumber));
        return false;
    }
    const int previous = registry.records[static_cast<std::size_t>(row)]->timerPortNumber;
    if (!openChannelPort(portNumber, row)) {
        logLine(uiTextFormat(kTextOpenFailed, portNumber));
        return false;
    }
    logLine(formatText("索引【%d】\n", row));
    if (previous != 0) {
        // The row waits no more: its watch for the last chip to go and its
        // search for the next one end here.
        loop.killTimer(kPortGoneTimerBase + previous);
        loop.killTimer(kReenumerateTimerBase + previous);
    }
    // The chip has just come: closing its port to wait for it to go and come
    // back would reset it, and its return would be one more arrival, for ever.
    startSyncPhase(portNumber);
    return true;
}

void OperatorWindow::openChannelPorts(bool failHard) {
    if (failHard) {
        // A row without a port (a name given twice) has nothing to download;
        // the run must not wait for it until its time limit.
        for (int i = 0; i < rows.count() && static_cast<std::size_t>(i) < registry.records.size(); ++i) {
            if (!rows.hasSelection(i)) {
                registry.records[static_cast<std::size_t>(i)]->finished = true;
            }
        }
    }
    for (int i = 0; i < rows.count(); ++i) {
        if (!rows.hasSelection(i)) {
            continue;
        }
        int portNumber = 0;
        try {
            portNumber = portFromChoice(rows.rowPortText(i));
        } catch (const std::exception&) {
            rows.setRowStatus(i, uiText(kTextPortNotFound));
            continue;
        }
        if (static_cast<std::size_t>(i) >= registry.records.size()) {
            continue;
        }
        SerialEx& record = *registry.records[static_cast<std::size_t>(i)];
        // A command-line channel that has ended stays ended: its chip, reset
        // after the download, must not be downloaded again.
        if (record.port.isOpen || record.finished) {
            continue;
        }
        if (openChannelPort(portNumber, i)) {
            logLine(formatText("索引【%d】\n", i));
            shakeChannel(portNumber, false);
            continue;
        }
        logLine(formatText("[串口%d]打开失败!\n请检查：1、串口号是否正确；\n2、该串口号是否被其他程序占用；\n3、设备连接是否正常!",
                           portNumber));
        recordOpenFailure(i, portNumber, isChipPort(portNumber));
        if (failHard) {
            // The channel has ended: it counts towards the end of the run.
            record.finished = true;
            endChannel(portNumber, "打开失败", false, i);
        } else {
            for (int r = 0; r < rows.count(); ++r) {
                if (rows.rowPortNumber(r) == portNumber) {
                    rows.setRowStatus(r, "打开失败");
                }
            }
        }
    }
}

}  // namespace qv
