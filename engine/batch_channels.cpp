// Starting and stopping a batch, and the transitions of a channel within it:
// (re)starting its sync phase, success, failure and, in command-line mode,
// its end; opening a channel's port.
#include "engine/download_batch.h"

#include "image/text_helpers.h"
#include "log/download_log.h"
#include "platform/clock.h"
#include "platform/format_text.h"
#include "serial/port_table.h"
#include "text/ui_text.h"

#include <stdexcept>
#include <utility>

namespace qv {

DownloadBatch::DownloadBatch(MessageLoop& messageLoop, const MainConfig& settings, BatchEvents& batchEvents)
    : loop(messageLoop), config(settings), events(batchEvents) {}

void DownloadBatch::resetChannels(int count) {
    channelCount_ = count;
    registry.reset(count, config.baud_is_2m);
}

void DownloadBatch::prepare(const RunMode& mode, const std::string& image, const std::string& iniPath,
                            std::vector<bool> chosenRows) {
    killStaleBatchTimers();
    mode_ = mode;
    chosenRows_ = std::move(chosenRows);
    registry.reset(channelCount_, config.baud_is_2m);
    chipsDone_.clear();
    chipsDoneOrder_.clear();
    repeatChipPorts_.clear();
    imagePath = image;
    engine.imagePath = imagePath;
    extraFileList.loadExtraFiles(iniPath, imagePath);
}

void DownloadBatch::stop(const std::string& reason) {
    endOpenAttempts(DownloadResult::Stopped, FailureCode::Stopped, reason);
    downloading_ = false;
    killChannelTimers();
    for (const auto& record : registry.records) {
        record->port.close();
        record->session.stop();
    }
}

void DownloadBatch::endRun(const std::string& reason) {
    endOpenAttempts(DownloadResult::Stopped, FailureCode::Stopped, reason);
    downloading_ = false;
    closePorts();
}

void DownloadBatch::loadCounters(int successes, int total) {
    successCount_ = successes;
    totalCount_ = total;
}

void DownloadBatch::clearCounters() { loadCounters(0, 0); }

void DownloadBatch::closePorts() {
    for (const auto& record : registry.records) {
        if (record) {
            record->port.close();
        }
    }
}

void DownloadBatch::killStaleBatchTimers() {
    // A timer left by the last batch (a pause before the next chip, a delayed
    // send) must not act on the new batch's channels.
    for (int n = kMinPortNumber; n <= kMaxPortNumber; ++n) {
        for (int base : {kSyncTimerBase, kReplyWatchdogTimerBase, kGapTimerBase, kDelayedSendTimerBase}) {
            loop.killTimer(base + n);
        }
    }
}

void DownloadBatch::startSyncPhase(int portNumber) {
    SerialEx& record = registry.findByPort(portNumber);
    logLine("shake");
    if (endsAfterOneChip()) {
        beginAttempt(record);  // the channel's one attempt: a chip or not
    }
    record.session.startSyncPhase();
    record.active = true;
    // A frame still waiting for its send delay belongs to the download before.
    loop.killTimer(kDelayedSendTimerBase + portNumber);
    loop.setTimer(kSyncTimerBase + portNumber, kSyncPeriodMs);
}

void DownloadBatch::shakeChannel(int portNumber, bool reenumerate) {
    try {
        SerialEx& record = registry.findByPort(portNumber);
        if (endsAfterOneChip()) {
            beginAttempt(record);
        }
        if (!mode_.usb) {
            startSyncPhase(portNumber);
            return;
        }
        logLine("关闭当前设备");
        record.port.close();
        if (chipFollower_ != nullptr) {
            chipFollower_->followChip(portNumber, reenumerate);
        }
    } catch (const std::exception&) {
        logLine("shake error");
    }
}

void DownloadBatch::succeedChannel(SerialEx& record, int row, int portNumber) {
    // Anything the chip still sends before the next identity is only logged.
    record.session.end();
    ++successCount_;
    events.countersChanged();
    events.rowResult(row, uiText(kTextSuccess), RowTone::Success);
    logLine("下载耗时:" + std::to_string(tickCount64() - record.downloadStartTick) + "ms");
    record.lastCsn = record.session.csn();
    noteChipDone(record);
    endAttempt(record, portNumber, DownloadResult::Success, FailureCode::None, uiText(kTextSuccess));
    if (endsAfterOneChip()) {
        endChannel(portNumber, uiText(kTextSuccess), true);
        return;
    }
    const int gap = downloadGapMs();
    logLine(formatText("two download gap time(ms):%d", gap));
    loop.setTimer(kGapTimerBase + portNumber, static_cast<std::uint32_t>(gap));
}

void DownloadBatch::failChannel(SerialEx& record, int portNumber, const std::string& message, FailureCode code) {
    const std::string shown = uiText(kTextFailed) + ": " + message;
    if (!endDownload(record, portNumber, DownloadResult::Failed, code, shown, message)) {
        return;
    }
    events.rowResult(record.channelIndex, shown, RowTone::Failed);
    shakeChannel(portNumber, true);
}

void DownloadBatch::timeOutChannel(SerialEx& record, int portNumber) {
    if (!endDownload(record, portNumber, DownloadResult::Timeout, FailureCode::Timeout, "数据上报超时",
                     "timeout in data interaction")) {
        return;
    }
    events.rowResult(record.channelIndex, "数据上报超时", RowTone::Failed);
    shakeChannel(portNumber, true);
}

bool DownloadBatch::endDownload(SerialEx& record, int portNumber, DownloadResult result, FailureCode code,
                                const std::string& shown, const std::string& detail) {
    // The record names the step from the state the end found.
    endAttempt(record, portNumber, result, code, shown);
    // The download has ended: a reply that comes late is only logged, and a
    // frame still waiting for its send delay is not sent.
    record.session.end();
    loop.killTimer(kDelayedSendTimerBase + portNumber);
    if (endsAfterOneChip()) {
        endChannel(portNumber, detail, false);
        return false;
    }
    return true;
}

void DownloadBatch::endChannel(int portNumber, const std::string& detail, bool ok, int row) {
    logLine(formatText("com[%d]%s:%s!", portNumber, ok ? "download success" : "download fail", detail.c_str()));
    std::string csn;
    try {
        SerialEx& record = registry.findByPort(portNumber);
        row = record.channelIndex;
        csn = record.session.csn();
        noteChipDone(record);
        record.port.close();
        record.finished = true;
    } catch (const std::exception&) {
        // Already closed: nothing to end.
    }
    if (row >= 0) {
        events.channelEnded(row, portNumber, csn, ok, detail);
    }
    flushDownloadLog();
    int finishedCount = 0;
    for (const auto& record : registry.records) {
        finishedCount += record->finished ? 1 : 0;
    }
    if (finishedCount >= channelCount_) {
        logLine("download end!", true, false);
    }
}

bool DownloadBatch::remembersChipsDone() const { return mode_.usb && (endsAfterOneChip() || config.jitterBuffer); }

void DownloadBatch::noteChipDone(const SerialEx& record) {
    // A station runs for months: the chips are remembered only where they
    // are looked at, and only so many of them.
    const std::string& csn = record.session.csn();
    if (csn.empty() || !remembersChipsDone() || !chipsDone_.insert(csn).second) return;
    chipsDoneOrder_.push_back(csn);
    if (chipsDoneOrder_.size() > kMostChipsRemembered) {
        chipsDone_.erase(chipsDoneOrder_.front());
        chipsDoneOrder_.pop_front();
    }
}

void DownloadBatch::releaseKeyOnlyChipElsewhere(const SerialEx& record) {
    for (const auto& other : registry.records) {
        if (other.get() == &record || !other->session.secondDownloadPending() ||
            other->session.csn() != record.session.csn()) {
            continue;
        }
        other->session.forgetSecondDownload();
        other->attempt.open = false;
        logLine(formatText("chip [%s] came back on row %d for its image", record.session.csn().c_str(),
                           record.channelIndex));
    }
}

bool DownloadBatch::isRepeatChip(const SerialEx& record) const {
    if (remembersChipsDone()) {
        return chipsDone_.count(record.session.csn()) != 0;
    }
    return config.jitterBuffer && equalsNoCase(record.session.csn(), record.lastCsn);
}

void DownloadBatch::refuseRepeatChip(SerialEx& record, int portNumber) {
    // Not a download: no record, no count. The chip is only sent back, and
    // its port stays its row's until it is seen gone.
    record.attempt.open = false;
    repeatChipPorts_.insert(portNumber);
    logLine(uiTextFormat(kTextRefusedChipLog, record.session.csn().c_str()));
    if (!endsAfterOneChip()) {
        events.rowResult(record.channelIndex, uiText(kTextAlreadyDownloaded), RowTone::Failed);
    }
    shakeChannel(portNumber, false);
}

namespace {

SerialEx* channelRecord(const SerialExRegistry& registry, int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= registry.records.size()) {
        return nullptr;
    }
    return registry.records[static_cast<std::size_t>(row)].get();
}

}  // namespace

const SerialEx& DownloadBatch::channel(int row) const {
    const SerialEx* record = channelRecord(registry, row);
    if (record == nullptr) {
        throw std::out_of_range("no channel " + std::to_string(row));
    }
    return *record;
}

ChannelPhases DownloadBatch::channelPhases() const {
    ChannelPhases phases;
    for (const auto& record : registry.records) {
        if (!downloading_ || record->finished) {
            ++phases.idle;
        } else if (record->attempt.open && record->attempt.identityReceived) {
            ++phases.downloading;
        } else {
            ++phases.waiting;
        }
    }
    return phases;
}

bool DownloadBatch::channelWaitsForPort(int row) const {
    const SerialEx* record = channelRecord(registry, row);
    return record != nullptr && !record->port.isOpen && !record->finished;
}

void DownloadBatch::markChannelEnded(int row) {
    if (SerialEx* record = channelRecord(registry, row)) {
        record->finished = true;
    }
}

int DownloadBatch::channelTimerPort(int row) const {
    const SerialEx* record = channelRecord(registry, row);
    return record != nullptr ? record->timerPortNumber : 0;
}

bool DownloadBatch::isPortOpenInRecords(int portNumber) const {
    for (const auto& record : registry.records) {
        if (record->port.isOpen && record->port.portNumber == portNumber) {
            return true;
        }
    }
    return false;
}

bool DownloadBatch::openPort(int portNumber, int row, bool chipPort) {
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
        record.isUsb = chipPort;
        record.session.forgetSecondDownload();
        record.finished = false;
        record.active = true;
        record.timerPortNumber = portNumber;
    }
    return opened;
}

}  // namespace qv
