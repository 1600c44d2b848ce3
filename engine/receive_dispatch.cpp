// The handler of WM_SERIAL_DATA: every chip frame of every channel passes
// here, is checked against the channel's state and check value, and is
// handed to the step logic; the next frame goes out at once or after the
// chip's send delay, and every failure on the way fails only its channel.
#include "engine/download_batch.h"

#include "engine/channel_frame.h"
#include "engine/download_failure.h"
#include "engine/error_state_exception.h"
#include "engine/step_logic.h"
#include "image/file_format.h"
#include "image/text_helpers.h"
#include "log/download_log.h"
#include "platform/format_text.h"
#include "text/ui_text.h"

#include <algorithm>
#include <span>

namespace qv {

namespace {

constexpr int kSendDelayCutMs = 100;
constexpr int kSendDelayMaxMs = 100;

// The wait before a step-2 or step-3 frame: the chip's announced receive
// time-out minus 100 ms, within 0 to 100 ms.
int sendDelayMs(const SerialEx& record) {
    return std::clamp(record.chipRxTimeoutMs - kSendDelayCutMs, 0, kSendDelayMaxMs);
}

std::shared_ptr<SerialEx> sharedRecord(const SerialExRegistry& registry, const SerialEx* record) {
    for (const auto& r : registry.records) {
        if (r.get() == record) {
            return r;
        }
    }
    return nullptr;
}

}  // namespace

void DownloadBatch::onReceivedData(std::unique_ptr<ReceivedChunk> chunk) {
    if (!chunk) {
        return;
    }
    // Holding the record keeps it alive whatever the handling does.
    const std::shared_ptr<SerialEx> record = sharedRecord(registry, registry.findChunkOwner(*chunk));
    if (!record) {
        return;
    }
    const int portNumber = chunk->portNumber;
    std::string hex;
    try {
        hex = registry.copyFrameAsHex(portNumber, chunk->length);
    } catch (const std::exception&) {
        return;
    }
    if (frameTracing()) {
        logLine(formatText("receive data[%d]:%s", portNumber, hex.c_str()));
    }
    if (!chunk->complete || !record->active) {
        return;
    }
    try {
        dispatchFrame(*record, portNumber);
    } catch (const ErrorStateException& failure) {
        record->active = false;
        failChannel(*record, portNumber, failure.what(), FailureCode::RefusedImage);
    } catch (const NotFindSerialExObjectException&) {
        // The channel's port was closed on the way: nothing left to fail.
    } catch (const std::exception& failure) {
        const std::string text = failure.what();
        const auto* known = dynamic_cast<const DownloadFailure*>(&failure);
        failChannel(*record, portNumber, text.empty() ? "Unknown exception" : text,
                    known != nullptr ? known->code() : FailureCode::Unknown);
    }
}

void DownloadBatch::dispatchFrame(SerialEx& record, int portNumber) {
    const std::span<const std::uint8_t> frame = receivedFrame(record);
    const int command = frame.size() >= 2 ? frame[1] : 0;

    // In the sync phase only the identity ends the wait (there is no
    // watchdog then); any other frame stops it.
    if (!(record.awaitingHandshake && !isReplyTo(frame, Command::Identity))) {
        loop.killTimer(kReplyWatchdogTimerBase + portNumber);
    }
    if (record.state == kStateIdle) {
        logLine(formatText("step%02x error,请重新下载该设备", command));
        return;
    }
    if (command != stepOfState(record.state)) {
        const std::string text = formatText("step%02x 非预期,请重新下载该设备", command);
        logLine(text);
        failChannel(record, portNumber, text, FailureCode::Unexpected);
        return;
    }
    if (!checkFrameCrc(frame)) {
        failChannel(record, portNumber, formatText("step%02x CRC检验:失败", command), FailureCode::Crc);
        return;
    }

    if (record.awaitingHandshake && command != commandCode(Command::Identity)) {
        // A reply to a download that has ended while the channel already
        // waits for the next identity: nothing of it is sent again.
        if (command == commandCode(Command::Data) && record.secondDownloadPending) {
            logRaw("多次收到回复,不处理\n");
        }
        return;
    }
    switch (static_cast<Command>(command)) {
        case Command::Verify:
            if (handleVerifyReport(record, portNumber)) {
                sendFrameTimed(record, portNumber);
            }
            return;
        case Command::ExtraArea:
            if (handleExtraReply(record, portNumber)) {
                sendFrameTimed(record, portNumber);
            }
            return;
        case Command::FinalReport:
            if (handleFinalReport(record, portNumber)) {
                sendFrameTimed(record, portNumber);
            }
            return;
        default:
            break;
    }
    const int delay = sendDelayMs(record);
    record.eraseAll = eraseAll;
    handleHandshakeReply(record, portNumber, delay);
}

void DownloadBatch::handleHandshakeReply(SerialEx& record, int portNumber, int sendDelay) {
    const auto command = static_cast<Command>(record.frame[1]);
    if (command == Command::Identity) {
        loop.killTimer(kSyncTimerBase + portNumber);
        attemptIdentityArrived(record);
        handleStepReply(engine, record);
        if (record.awaitingHandshake) {
            return;  // not taken as an identity
        }
        releaseKeyOnlyChipElsewhere(record);
        if (isRepeatChip(record)) {
            refuseRepeatChip(record, portNumber);
            return;
        }
        startDownload(record, portNumber);
        sendAfterDelay(record, portNumber, sendDelay);
        return;
    }
    const int result = handleStepReply(engine, record);
    logRaw("parseResult :%d\n", result);
    if (command == Command::KeyBlock) {
        sendAfterDelay(record, portNumber, sendDelay);
        return;
    }
    switch (result) {
        case kStepSendTx:
            sendFrameTimed(record, portNumber);
            return;
        case kStepKeyOnlyKeyWritten:
            if (record.secondDownloadPending) {
                logRaw("多次收到回复,不处理\n");
                return;
            }
            record.secondDownloadPending = true;
            if (record.isUsb) {
                logLine("cdc :二次下载");
            } else {
                logRaw("serial:二次下载\n");
            }
            shakeChannel(portNumber, false);
            return;
        default:
            // Key-only download: the chip's next report decides.
            awaitChipReport(portNumber);
            return;
    }
}

void DownloadBatch::startDownload(SerialEx& record, int portNumber) {
    repeatChipPorts_.erase(portNumber);
    const std::uint64_t now = tickCount64();
    batchStartTick = now;
    record.downloadStartTick = now;
    record.secondDownloadPending = false;
    record.finished = false;
    record.extraIndex = 0;
    record.active = true;
    record.packetNumber = 1;
    record.awaitingFinalReport = false;
    ++totalCount;
    events.countersChanged();
    events.rowResult(record.channelIndex, uiText(kTextDownloading), RowTone::Downloading);
    events.rowProgressReset(record.channelIndex, record.image ? record.image->packetCount : 0);
    if (record.image) {
        for (const ExtraFileEntry& entry : record.image->extraFiles) {
            extraFileList.addExtraFile(entry);
        }
    }
    attemptDownloadStarting(record);
}

void DownloadBatch::sendAfterDelay(SerialEx& record, int portNumber, int sendDelay) {
    if (sendDelay > 0) {
        logLine(formatText("延时时间为:[%d]ms", sendDelay));
        loop.setTimer(kDelayedSendTimerBase + portNumber, static_cast<std::uint32_t>(sendDelay));
        return;
    }
    sendFrameTimed(record, portNumber);
}

void DownloadBatch::awaitChipReport(int portNumber) {
    // The chip reports once its flash is written, which may take longer than
    // any reply: nothing is sent and no watchdog runs. The command-line run
    // limit and Stop bound the wait.
    loop.killTimer(kReplyWatchdogTimerBase + portNumber);
}

}  // namespace qv
