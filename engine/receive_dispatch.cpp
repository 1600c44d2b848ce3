// The handler of WM_SERIAL_DATA: every chip frame of every channel is handed
// to its channel's session, and what the session answers is carried out
// here: frames written, timers set, rows, counters and records told. Every
// failure on the way fails only its channel.
#include "engine/download_batch.h"

#include "engine/download_failure.h"
#include "image/file_format.h"
#include "log/download_log.h"
#include "platform/clock.h"
#include "platform/format_text.h"
#include "platform/window_messages.h"

namespace qv {

namespace {

// Finds the registry's own shared pointer for a raw record by comparing addresses. This lets the
// caller hold a reference for the length of the handling. Returns null when the record is not in
// the list, which includes a null `record`.
std::shared_ptr<SerialEx> sharedRecord(const SerialExRegistry& registry, const SerialEx* record) {
    for (const auto& r : registry.records) {
        if (r.get() == record) {
            return r;
        }
    }
    return nullptr;
}

}  // namespace

// Drops a null chunk, or a chunk whose port has closed or reopened since it arrived, without
// touching the port's ring. It also drops a chunk whose owner is no longer in the registry list.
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
    // The bytes are moved out of the ring and traced before the completeness and activity checks.
    // So an incomplete chunk, or one on an inactive channel, is still taken from the ring. If the
    // lookup throws here, the chunk is dropped silently.
    try {
        hex = registry.copyFrameAsHex(portNumber, chunk->length);
    } catch (const std::exception&) {
        return;
    }
    if (frameTracing()) {
        logLine(formatText("receive data[%d]:%s", portNumber, hex.c_str()));
    }
    // Only a complete frame on an active channel reaches the session. Any other frame is traced
    // and then ignored.
    if (!chunk->complete || !record->active) {
        return;
    }
    try {
        // The session runs first and its action list is then carried out. An exception from either
        // one lands in the handlers below.
        carryOut(*record, portNumber,
                 record->session.onFrame(receivedFrame(*record), sessionContext(*record, portNumber)));
    } catch (const NotFindSerialExObjectException&) {
        // The channel's port was closed on the way: nothing left to fail.
    } catch (const std::exception& failure) {
        const std::string text = failure.what();
        // A DownloadFailure carries its own failure code. Any other exception is reported as
        // FailureCode::Unknown, and an empty message text is replaced by a fixed one.
        const auto* known = dynamic_cast<const DownloadFailure*>(&failure);
        failChannel(*record, portNumber, text.empty() ? "Unknown exception" : text,
                    known != nullptr ? known->code() : FailureCode::Unknown);
    }
}

SessionContext DownloadBatch::sessionContext(const SerialEx& record, int portNumber) {
    // Built fresh for each frame, so the session sees the batch's current erase-all flag and this
    // record's USB flag.
    return SessionContext{portNumber, engine, extraFileList, extraLock, eraseAll_, record.isUsb};
}

void DownloadBatch::carryOut(SerialEx& record, int portNumber, const SessionActions& actions) {
    using Kind = SessionAction::Kind;
    // Actions run in the order the session listed them. A Failed, TimedOut or Succeeded action
    // does not end the loop, so later actions in the same list still run.
    for (const SessionAction& action : actions) {
        switch (action.kind) {
            case Kind::Write: writeFrame(record, portNumber, action.bytes); break;
            case Kind::Send: sendFrameTimed(record, portNumber, action.bytes); break;
            case Kind::SendAfter:
                // The timer id is the delayed-send base plus the COM number, so COM5 uses timer
                // 8005. Setting it again restarts the delay, and action.value is the period handed
                // to the loop.
                loop.setTimer(kDelayedSendTimerBase + portNumber, static_cast<std::uint32_t>(action.value));
                break;
            case Kind::CancelDelayedSend: loop.killTimer(kDelayedSendTimerBase + portNumber); break;
            case Kind::StopWatchdog:
                // Also while the chip is left to report on its own, however
                // long it takes: the command-line run limit and Stop bound
                // that wait.
                loop.killTimer(kReplyWatchdogTimerBase + portNumber);
                break;
            case Kind::StopSyncTimer: loop.killTimer(kSyncTimerBase + portNumber); break;
            case Kind::Trace: logWrite(action.text); break;
            case Kind::Log: logLine(action.text); break;
            case Kind::IdentityArrived: attemptIdentityArrived(record); break;
            case Kind::ChipIdentified: chipIdentified(record, portNumber); break;
            case Kind::PacketSent:
                // These counters belong to the channel's open attempt. action.value is the
                // packet's byte count.
                ++record.attempt.packets;
                record.attempt.bytesSent += action.value;
                break;
            case Kind::Retransmission: ++record.attempt.retransmissions; break;
            case Kind::PacketAcknowledged:
                // Steps still queued for the row are counted into one message.
                loop.postCoalesced(WM_PROGRESS_STEP, static_cast<WParam>(record.channelIndex));
                break;
            case Kind::AreaProgressReset: events.areaStarted(record.channelIndex, action.value); break;
            case Kind::AreaPieceWritten: events.progress(record.channelIndex, 1); break;
            case Kind::KeyWritten: shakeChannel(portNumber, false); break;
            case Kind::Succeeded: succeedChannel(record, record.channelIndex, portNumber); break;
            case Kind::TimedOut: timeOutChannel(record, portNumber); break;
            case Kind::Failed:
                // A nonzero value also marks the record inactive. From then on, frames on the
                // channel are traced but no longer handed to the session.
                if (action.value != 0) {
                    record.active = false;
                }
                failChannel(record, portNumber, action.text, action.code);
                break;
        }
    }
}

void DownloadBatch::onProgressStep(int row, int steps) { events.progress(row, steps); }

// Repeat chips are refused before any counter, row or start tick changes. Otherwise the download
// is started and the session's first download actions are carried out, which can call back into
// carryOut.
void DownloadBatch::chipIdentified(SerialEx& record, int portNumber) {
    releaseKeyOnlyChipElsewhere(record);
    if (isRepeatChip(record)) {
        refuseRepeatChip(record, portNumber);
        return;
    }
    startDownload(record, portNumber);
    carryOut(record, portNumber, record.session.beginDownload());
}

void DownloadBatch::startDownload(SerialEx& record, int portNumber) {
    // Clears this port's repeat-chip mark so that the next chip on it is judged afresh.
    repeatChipPorts_.erase(portNumber);
    const std::uint64_t now = tickCount64();
    // The batch and the channel get the same tick, taken once.
    batchStartTick = now;
    record.downloadStartTick = now;
    record.finished = false;
    record.active = true;
    ++totalCount_;
    events.countersChanged();
    const std::shared_ptr<BaseFileFormatInterface>& image = record.session.image();
    // The row is told a packet count of 0 when the session holds no image.
    events.downloadStarted(record.channelIndex, record.session.csn(), image ? image->packetCount : 0);
    if (image) {
        // The image's extra files are added to the batch-wide list that step 6 reads by index.
        for (const ExtraFileEntry& entry : image->extraFiles) {
            extraFileList.addExtraFile(entry);
        }
    }
    // Called last, after the counters and the row have been updated.
    attemptDownloadStarting(record);
}

}  // namespace qv
