// After the data packets: the chip's verify report, the extra flash areas of
// step 6 (Q8 chips) and the final report (Q7 chips with unsigned images).
#include "engine/download_batch.h"

#include "engine/channel_frame.h"
#include "engine/step_logic.h"
#include "image/text_helpers.h"
#include "log/download_log.h"
#include "platform/format_text.h"
#include "wire/le_bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

namespace qv {

namespace {

// The header frame's length word is 45, and a data piece carries at most 1,024 file bytes.
constexpr std::uint16_t kExtraHeaderLength = 45;
constexpr std::uint32_t kExtraPieceSize = 1024;

const ExtraFileEntry& extraEntry(const ExtraFileList& list, const SerialEx& record) {
    // The error names the file 1-based, so index 0 is reported as file 1.
    if (record.extraIndex < 0 || static_cast<std::size_t>(record.extraIndex) >= list.size()) {
        throw std::runtime_error(formatText("step6 no extra file %d", record.extraIndex + 1));
    }
    return list[static_cast<std::size_t>(record.extraIndex)];
}

// Bytes of the current extra file not yet put into frames, counted unsigned
// so that no length can turn negative.
std::uint32_t extraBytesLeft(const SerialEx& record) {
    // For example, total 2,500 and sent 2,048 leave 452. When sent is at or above total, the
    // result is 0.
    const auto total = static_cast<std::uint32_t>(record.extraTotal);
    const auto sent = static_cast<std::uint32_t>(record.extraSent);
    return total > sent ? total - sent : 0;
}

}  // namespace

// Returns true when a frame is to go out, and false when the channel has succeeded or now waits
// for the chip's own report.
bool DownloadBatch::handleVerifyReport(SerialEx& record, int portNumber) {
    requireFrameLength(record, kStatusReplyMinLength, "step5 report");
    if (!parseStatus(receivedFrame(record), "", "step5", "")) {
        // Retransmission: nothing changes; the empty tx goes out again, which
        // only restarts the watchdog.
        ++record.attempt.retransmissions;
        logRaw("parseResult :%d\n", kStepSendTx);
        return true;
    }
    logLine(formatText("串口[%d]  %s", portNumber, "step5:verify success!"));
    // What follows is this chip's own: its series and its image.
    if (record.cInfo >= 1) {
        startNextExtraFile(record, portNumber);
        return true;
    }
    if (equalsNoCase(record.imageType, "sig")) {
        succeedChannel(record, record.channelIndex, portNumber);
        return false;
    }
    record.awaitingFinalReport = true;
    record.state = kStateFinalReport;
    awaitChipReport(portNumber);
    return false;
}

void DownloadBatch::startNextExtraFile(SerialEx& record, int portNumber) {
    // An index past the last entry, or an empty list, goes straight to the finish sub-step.
    if (record.extraIndex < 0 || static_cast<std::size_t>(record.extraIndex) >= extraFileList.size()) {
        record.extraStep = 3;
        buildExtraFrame(record, portNumber);
        return;
    }
    logLine(formatText("[%d]step6 正在下载额外文件%d...\n", portNumber, record.extraIndex + 1));
    record.extraStep = 1;
    buildExtraFrame(record, portNumber);
    const ExtraFileEntry& entry = extraEntry(extraFileList, record);
    if (entry.eraseOnly != 1) {
        // Pieces are counted rounding up, so 2,500 bytes make 3 pieces, and only the low 16 bits
        // are used. An erase-only entry resets no progress.
        const std::uint64_t packets = (static_cast<std::uint64_t>(entry.length) + kExtraPieceSize - 1) / kExtraPieceSize;
        events.rowProgressReset(record.channelIndex, static_cast<int>(packets & 0xFFFF));
    }
}

void DownloadBatch::continueExtraFile(SerialEx& record, int portNumber, bool done) {
    if (done) {
        // The next file starts only when the current one is done; otherwise another data piece is
        // built.
        ++record.extraIndex;
        startNextExtraFile(record, portNumber);
        return;
    }
    record.extraStep = 2;
    buildExtraFrame(record, portNumber);
}

void DownloadBatch::buildExtraFrame(SerialEx& record, int portNumber) {
    (void)portNumber;
    // Every sub-step writes into the batch's one extraFrame, starting with the tool lead and the
    // extra-area command.
    std::uint8_t* f = extraFrame.data();
    f[0] = kToolLead;
    f[1] = commandCode(Command::ExtraArea);
    switch (record.extraStep) {
        case 1: {
            const ExtraFileEntry& entry = extraEntry(extraFileList, record);
            putLe16(f + 2, kExtraHeaderLength);
            // Header layout: sub-step at 4, erase-only flag at 5, encrypted flag at 6, start
            // address at 7, length at 11 (both little-endian 32-bit), then the digest from 15. The
            // send counters are reset for the file.
            f[4] = static_cast<std::uint8_t>(ExtraStep::Header);
            f[5] = entry.eraseOnly != 0 ? 1 : 0;
            f[6] = entry.encrypted != 0 ? 1 : 0;
            putLe32(f + 7, entry.startAddress);
            putLe32(f + 11, entry.length);
            std::memcpy(f + 15, entry.digest.data(), entry.digest.size());
            finishFrame(extraFrame, record);
            record.state = kStateExtraHeader;
            record.extraTotal = static_cast<int>(entry.length);
            record.extraSent = 0;
            return;
        }
        case 2: {
            const ExtraFileEntry& entry = extraEntry(extraFileList, record);
            std::uint32_t n = 0;
            {
                std::lock_guard<std::mutex> lock(extraLock);
                // The piece is sized before it is narrowed: at most 1,024
                // bytes, whatever the entry's length says.
                n = std::min(extraBytesLeft(record), kExtraPieceSize);
                logLine(formatText("currentPacketLen:%d\n", static_cast<int>(n)));
                // The piece is read at offset extraSent into the frame from byte 5. extraSent
                // advances under the same lock.
                entry.readPiece(static_cast<std::uint32_t>(record.extraSent), f + 5, n);
                record.extraSent = static_cast<int>(static_cast<std::uint32_t>(record.extraSent) + n);
            }
            // The length word is the piece size plus 3: a full piece gives 1,027, and a final
            // 452-byte piece gives 455.
            putLe16(f + 2, static_cast<std::uint16_t>(n + 3));
            f[4] = static_cast<std::uint8_t>(ExtraStep::Data);
            finishFrame(extraFrame, record);
            record.state = kStateExtraData;
            return;
        }
        case 3:
            // The finish frame carries only the sub-step byte, under length word 3.
            putLe16(f + 2, 3);
            f[4] = static_cast<std::uint8_t>(ExtraStep::Finish);
            finishFrame(extraFrame, record);
            record.state = kStateExtraFinish;
            return;
        default:
            throw std::runtime_error(formatText("step6 sub-step %d unknown", record.extraStep));
    }
}

bool DownloadBatch::handleExtraReply(SerialEx& record, int portNumber) {
    requireFrameLength(record, kStatusReplyMinLength, "step6 reply");
    // On a false status nothing is rebuilt, and the frame still in extraFrame is resent.
    if (!parseStatus(receivedFrame(record), "", "step6", "擦除或写入错误\n", FailureCode::FlashWrite)) {
        ++record.attempt.retransmissions;
        return true;  // the same frame again
    }
    switch (record.extraStep) {
        case 1:
            // An acknowledged header ends an erase-only file at once. Any other file moves on to
            // its data pieces.
            continueExtraFile(record, portNumber, extraEntry(extraFileList, record).eraseOnly == 1);
            return true;
        case 2:
            // Each acknowledged piece advances the row's progress by one. The file ends when no
            // bytes are left.
            events.rowProgressStep(record.channelIndex);
            continueExtraFile(record, portNumber, extraBytesLeft(record) == 0);
            return true;
        case 3:
            succeedChannel(record, record.channelIndex, portNumber);
            return false;
        default:
            throw std::runtime_error(formatText("step6 sub-step %d unknown", record.extraStep));
    }
}

bool DownloadBatch::handleFinalReport(SerialEx& record, int portNumber) {
    // A report arriving when none is awaited is ignored, and true is returned.
    if (!record.awaitingFinalReport) {
        return true;
    }
    requireFrameLength(record, kStatusReplyMinLength, "step10 report");
    // The flag is cleared first and set again only when the chip is to report once more.
    record.awaitingFinalReport = false;
    if (!parseStatus(receivedFrame(record), "", "step10", "")) {
        // The chip is to report again: keep waiting for that report.
        ++record.attempt.retransmissions;
        record.awaitingFinalReport = true;
        awaitChipReport(portNumber);
        return false;
    }
    succeedChannel(record, record.channelIndex, portNumber);
    return false;
}

}  // namespace qv
