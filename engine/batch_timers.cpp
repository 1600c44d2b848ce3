// The channel timers: the sync pattern, the reply watchdog, the pause between
// two chips and the delayed send; communication errors; sending a frame.
#include "engine/download_batch.h"

#include "platform/format_text.h"
#include "text/ui_text.h"

#include <algorithm>
#include <string>

namespace qv {

void DownloadBatch::onTimer(int timerId) {
    if (isTimerOf(timerId, kReplyWatchdogTimerBase)) {
        onReplyWatchdog(timerId - kReplyWatchdogTimerBase);
    } else if (isTimerOf(timerId, kGapTimerBase)) {
        loop.killTimer(timerId);
        shakeChannel(timerId - kGapTimerBase, false);
    } else if (isTimerOf(timerId, kDelayedSendTimerBase)) {
        loop.killTimer(timerId);
        const int portNumber = timerId - kDelayedSendTimerBase;
        SerialEx& record = registry.findByPort(portNumber);
        carryOut(record, portNumber, record.session.onSendDelayEnded());
    } else if (isTimerOf(timerId, kSyncTimerBase)) {
        onSyncTimer(timerId - kSyncTimerBase);
    } else {
        loop.killTimer(timerId);  // no timer of a channel: nothing of the batch's runs on it
    }
}

void DownloadBatch::onReplyWatchdog(int portNumber) {
    SerialEx& record = registry.findByPort(portNumber);
    const auto elapsed = static_cast<std::int32_t>(static_cast<std::uint32_t>(tickCount64()) - record.lastSendTick);
    if (elapsed <= replyTimeOutMs()) {
        return;
    }
    carryOut(record, portNumber, record.session.onReplyTimeOut(portNumber));
}

void DownloadBatch::onSyncTimer(int portNumber) {
    loop.killTimer(kSyncTimerBase + portNumber);
    SerialEx& record = registry.findByPort(portNumber);
    carryOut(record, portNumber, record.session.onSyncTick());
    if (!record.session.awaitingHandshake()) {
        return;
    }
    if (!record.isUsb) {
        loop.setTimer(kSyncTimerBase + portNumber, kSyncPeriodMs);
    } else {
        logLine("cdc\n");
        // A chip port gets the pattern again after a while, not once for
        // good: a pattern its chip missed (its port not ready yet) would
        // leave the channel waiting for ever.
        loop.setTimer(kSyncTimerBase + portNumber, kUsbSyncRepeatMs);
    }
}

bool DownloadBatch::onSerialError(int portNumber) {
    loop.killTimer(kSyncTimerBase + portNumber);
    SerialEx* record = nullptr;
    try {
        record = &registry.findByPort(portNumber);
    } catch (const std::exception&) {
        logLine(formatText("on com error[%d]", portNumber));
        return false;
    }
    if (mode_.usb && (record->session.awaitingHandshake() || record->session.state() == kStateIdle)) {
        // No download runs on the channel: a chip port went before its chip
        // said anything (one that bounces as it comes, or drops late), or a
        // finished chip reset on its own in the gap. Nothing failed; the
        // channel waits for a chip port again.
        logLine(formatText("串口[%d]在下载之外消失,等待芯片端口", portNumber));
        loop.killTimer(kReplyWatchdogTimerBase + portNumber);
        loop.killTimer(kGapTimerBase + portNumber);
        shakeChannel(portNumber, true);
        return true;
    }
    if (!endDownload(*record, portNumber, DownloadResult::Failed, FailureCode::SerialError, "通讯出错",
                     "on communication error")) {
        return false;
    }
    events.rowResult(record->channelIndex, "通讯出错", RowTone::Failed);
    logLine("通讯出错\n");
    record->port.close();
    loop.killTimer(kReplyWatchdogTimerBase + portNumber);
    return true;
}

void DownloadBatch::killChannelTimers() {
    for (int i = 0; i < channelCount_ && static_cast<std::size_t>(i) < registry.records.size(); ++i) {
        const SerialEx& record = *registry.records[static_cast<std::size_t>(i)];
        // A USB channel waiting for its chip has its port closed; the number
        // its timers run under is the one remembered, not the closed port's 0.
        const int portNumber = record.timerPortNumber != 0 ? record.timerPortNumber : record.port.portNumber;
        const bool chosen =
            static_cast<std::size_t>(i) < chosenRows_.size() && chosenRows_[static_cast<std::size_t>(i)];
        if (!chosen && portNumber == 0) {
            continue;
        }
        logLine("killtimers中的串口:[" + std::to_string(portNumber) + "]");
        for (int base : {kSyncTimerBase, kReplyWatchdogTimerBase}) {
            loop.killTimer(base + portNumber);
        }
    }
}

int DownloadBatch::replyTimeOutMs() const { return config.timeOutMs > 0 ? config.timeOutMs : kDefaultTimeOutMs; }

int DownloadBatch::downloadGapMs() const { return std::clamp(config.downloadsGapTimeSecond, 0, kMaxGapSeconds) * 1000; }

FrameTrace DownloadBatch::frameTrace() {
    return FrameTrace{frameTracing(), [this](const std::string& line) { logLine(line); }};
}

void DownloadBatch::sendFrameTimed(SerialEx& record, int portNumber, std::span<const std::uint8_t> frame) {
    qv::sendFrameTimed(record, portNumber, frame, loop, frameTrace());
}

void DownloadBatch::writeFrame(SerialEx& record, int portNumber, std::span<const std::uint8_t> bytes) {
    qv::writeFrame(record, portNumber, bytes, frameTrace());
}

}  // namespace qv
