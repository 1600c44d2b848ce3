// Every timer of the window: the sync pattern, the reply watchdog, the pause
// between two chips, following a USB chip that drops off the bus and comes
// back, the delayed send and the run limit; and communication errors.
#include "app/operator_window.h"

#include "engine/step_logic.h"
#include "platform/format_text.h"
#include "ports/device_change.h"
#include "ports/port_enumeration.h"
#include "text/ui_text.h"

#include <algorithm>
#include <string>

namespace qv {

namespace {

// Each timer kind owns a block of 1000 ids starting at its base, so base+5 is port 5's timer and
// the port number is recovered as id minus base.
bool inRange(int id, int base) {
    return id >= base && id < base + 1000;
}

}  // namespace

// Dispatches every timer id of the window to its handler: fixed ids are matched exactly, per-port
// ids by their 1000-wide block, and any id no block claims goes to the sync handler as a port
// number.
void OperatorWindow::onTimer(int timerId) {
    try {
        if (timerId == kRunLimitTimer) {
            // The run limit fires once: its timer is stopped before the batch is ended.
            loop.killTimer(timerId);
            endOpenAttempts(DownloadResult::Timeout, FailureCode::RunLimit, "sys exit by timeout!");
            logLine("sys exit by timeout!", true, false);
        } else if (timerId == kStationFiguresTimer) {
            showStationFigures();
        } else if (inRange(timerId, kReplyWatchdogTimerBase)) {
            onReplyWatchdog(timerId - kReplyWatchdogTimerBase);
        } else if (inRange(timerId, kGapTimerBase)) {
            // The gap between two chips is one-shot, so it is stopped before the channel is shaken
            // again.
            loop.killTimer(timerId);
            shakeChannel(timerId - kGapTimerBase, false);
        } else if (inRange(timerId, kPortGoneTimerBase)) {
            onPortGoneWatch(timerId - kPortGoneTimerBase);
        } else if (inRange(timerId, kReenumerateTimerBase)) {
            onReenumerate(timerId - kReenumerateTimerBase);
        } else if (timerId == kDeviceRelistTimer) {
            onDeviceRelistTimer(*this);
        } else if (inRange(timerId, kDelayedSendTimerBase)) {
            // The delayed send is one-shot; a record already waiting for its final report gets no
            // further frame.
            loop.killTimer(timerId);
            SerialEx& record = registry.findByPort(timerId - kDelayedSendTimerBase);
            if (!record.awaitingFinalReport) {
                sendFrameTimed(record, timerId - kDelayedSendTimerBase);
            }
        } else {
            onSyncTimer(timerId);
        }
    } catch (const std::exception& failure) {
        // The timer that threw is stopped so the same failure does not repeat on every tick; an
        // exception with an empty message is logged as "Unknown exception".
        loop.killTimer(timerId);
        const std::string text = *failure.what() != '\0' ? failure.what() : "Unknown exception";
        logLine("timer 中触发异常\t" + text);
    }
}

void OperatorWindow::onReplyWatchdog(int portNumber) {
    SerialEx& record = registry.findByPort(portNumber);
    if (record.awaitingHandshake) {
        return;  // the sync phase has no reply deadline
    }
    // The 64-bit tick is cut to 32 bits and subtracted unsigned, so a wrap still gives the right
    // gap (last send 0xFFFFFF00, now 0x00000100 gives 512 ms). Read back as signed, a send tick
    // ahead of now gives a negative gap, which never counts as overdue.
    const auto elapsed =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(tickCount64()) - record.lastSendTick);
    if (elapsed <= replyTimeOutMs()) {
        return;
    }
    logLine(formatText("com[%d]timeout in data interaction!", portNumber));
    endAttempt(record, portNumber, DownloadResult::Timeout, FailureCode::Timeout, "数据上报超时");
    // The download has ended: a reply that comes late is only logged.
    record.state = kStateIdle;
    if (endsAfterOneChip()) {
        endChannel(portNumber, "timeout in data interaction", false);
        return;
    }
    rows.showRowResult(record.channelIndex, "数据上报超时", kFailColor);
    // Otherwise the channel stays open for the next chip: the row shows the failure and the
    // channel is shaken again.
    shakeChannel(portNumber, true);
}

// Polls while the port is still listed and keeps its own timer running. Once the port has left the
// list, it stops itself and arms the re-enumerate timer, which then looks for the chip coming
// back.
void OperatorWindow::onPortGoneWatch(int portNumber) {
    const int timerId = kPortGoneTimerBase + portNumber;
    if (!downloading) {
        loop.killTimer(timerId);  // the batch has stopped
        return;
    }
    const std::vector<int> present = listChipPorts();
    if (std::find(present.begin(), present.end(), portNumber) != present.end()) {
        logLine(uiTextFormat(kTextPortStillThere, portNumber));
        return;
    }
    loop.killTimer(timerId);
    logLine("串口[" + std::to_string(portNumber) + "]已经消失");
    loop.setTimer(kReenumerateTimerBase + portNumber, kReenumerateAfterGonePeriodMs);
}

void OperatorWindow::onReenumerate(int portNumber) {
    const int timerId = kReenumerateTimerBase + portNumber;
    if (!downloading) {
        loop.killTimer(timerId);  // a stopped batch opens no port
        return;
    }
    // findFreeChipPort returns 0 when no chip port outside those already taken is present; the
    // timer stays armed, so the search repeats on the next tick.
    const int found = findFreeChipPort([this](int n) { return isPortTaken(n); });
    if (found == 0) {
        logLine("未重新枚举到串口,继续查找");
        return;
    }
    logLine(formatText("重新枚举到串口:COM%d\n", found));
    // An ended command-line channel takes no further chip.
    const int row = rowWaitingForChip();
    if (row < 0) {
        return;
    }
    // A port that fails to open also leaves the timer armed for another try. The timer is stopped
    // only after a successful open, just before the sync phase begins.
    if (!openChannelPort(found, row)) {
        logLine(uiTextFormat(kTextOpenFailed, found));
        return;
    }
    logLine(uiTextFormat(kTextOpenedStartHandshake, found));
    loop.killTimer(timerId);
    startSyncPhase(found);
}

void OperatorWindow::onSyncTimer(int portNumber) {
    // The sync timer is re-armed by hand after each send, so it is stopped first and a handshake
    // that has finished simply lets it lapse.
    loop.killTimer(kSyncTimerBase + portNumber);
    SerialEx& record = registry.findByPort(portNumber);
    if (!record.awaitingHandshake) {
        logLine("握手成功\n");
        return;
    }
    record.state = kStateSync;
    buildStepFrame(engine, record);
    writeFrame(record, portNumber);
    // A native serial port gets the sync pattern every kSyncPeriodMs until the handshake succeeds;
    // a USB port is sent it once.
    if (!record.isUsb) {
        loop.setTimer(kSyncTimerBase + portNumber, kSyncPeriodMs);
    } else {
        logLine("cdc\n");
    }
}

// Returns 1 on every path. When the port has no record, only the error is logged.
int OperatorWindow::onSerialError(int portNumber) {
    loop.killTimer(kSyncTimerBase + portNumber);
    SerialEx* record = nullptr;
    try {
        record = &registry.findByPort(portNumber);
    } catch (const std::exception&) {
        logLine(formatText("on com error[%d]", portNumber));
        return 1;
    }
    endAttempt(*record, portNumber, DownloadResult::Failed, FailureCode::SerialError, "通讯出错");
    if (endsAfterOneChip()) {
        endChannel(portNumber, "on communication error", false);
        return 1;
    }
    rows.showRowResult(record->channelIndex, "通讯出错", kFailColor);
    logLine("通讯出错\n");
    const std::string name = formatText("COM%d", portNumber);
    // Frees the port's "COM<n>" entry in the assigned list, so the name can be assigned again.
    const auto assigned = std::find_if(assignedPorts.begin(), assignedPorts.end(),
                                       [&name](const auto& entry) { return entry.first == name; });
    if (assigned != assignedPorts.end()) {
        assignedPorts.erase(assigned);
    }
    record->port.close();
    loop.killTimer(kReplyWatchdogTimerBase + portNumber);
    return 1;
}

void OperatorWindow::killChannelTimers() {
    // Walks only as many rows as there are records.
    for (int i = 0; i < rows.count() && static_cast<std::size_t>(i) < registry.records.size(); ++i) {
        const SerialEx& record = *registry.records[static_cast<std::size_t>(i)];
        // A USB channel waiting for its chip has its port closed; the number
        // its timers run under is the one remembered, not the closed port's 0.
        const int portNumber = record.timerPortNumber != 0 ? record.timerPortNumber : record.port.portNumber;
        // A row that is not selected and has no port number has no timers to stop.
        if (!rows.hasSelection(i) && portNumber == 0) {
            continue;
        }
        logLine("killtimers中的串口:[" + std::to_string(portNumber) + "]");
        for (int base : {kSyncTimerBase, kReplyWatchdogTimerBase, kPortGoneTimerBase, kReenumerateTimerBase}) {
            loop.killTimer(base + portNumber);
        }
    }
}

}  // namespace qv
