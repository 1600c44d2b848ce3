// The record of each download attempt: opened when a chip identifies itself
// (or, on a command-line channel, when it starts waiting for its chip),
// handed on when the attempt ends, whichever way it ends.
#include "engine/download_batch.h"

#include "image/file_format.h"
#include "image/sha256.h"
#include "image/text_helpers.h"
#include "platform/clock.h"
#include "platform/format_text.h"
#include "wire/frame.h"

#include <algorithm>
#include <cctype>

namespace qv {

namespace {

// Keeps only the text before the first space, so "debug stage" gives "debug"; a text with no space
// comes back whole, because find yields npos and substr then takes everything.
std::string stageWord(int chipStage) {
    const std::string text = chipStageText(chipStage);  // "debug stage", ...
    return text.substr(0, text.find(' '));
}

// The step a failure struck, by the reply the channel was waiting for.
std::optional<std::string> failedStepWord(const SerialEx& record) {
    // Until the chip has identified itself, every failure counts as a sync failure, whatever state
    // the session is in.
    if (!record.attempt.identityReceived) {
        return "sync";
    }
    // The step is the command the current state waits for. A state whose step is none of these
    // commands gives no word, so the record's failedStep stays empty.
    switch (static_cast<Command>(stepOfState(record.session.state()))) {
        case Command::Identity: return "identity";
        case Command::KeyBlock: return "key_block";
        case Command::Parameters: return "parameters";
        case Command::Data: return "data";
        case Command::Verify: return "verify";
        case Command::ExtraArea: return "extra_area";
        case Command::FinalReport: return "final_report";
        default: return std::nullopt;
    }
}

// Lower-cases through unsigned char so that tolower gets a valid argument even for bytes above
// 127. An extension such as BIN is recorded as bin.
std::string imageKindOf(const std::string& path) {
    std::string kind = fileExtension(path);
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return kind;
}

}  // namespace

// Calling this while an attempt is open does nothing, so it keeps its start time and counters.
// Otherwise the whole attempt is reset before it opens, so nothing from the last one carries over.
// Wall-clock time goes into the record; the tick count only measures the duration.
void DownloadBatch::beginAttempt(SerialEx& record) {
    if (record.attempt.open) {
        return;
    }
    record.attempt = DownloadAttempt{};
    record.attempt.open = true;
    record.attempt.startedUnixMs = unixTimeMs();
    record.attempt.startTick = tickCount64();
}

// Drops any attempt opened while waiting, without recording it, and starts a new one. The
// attempt's start therefore moves to the identity. The one exception keeps an attempt that already
// had its identity and has a second download pending.
void DownloadBatch::attemptIdentityArrived(SerialEx& record) {
    if (record.attempt.open && record.attempt.identityReceived && record.session.secondDownloadPending()) {
        return;  // the key-only chip back for its image: the same attempt
    }
    record.attempt.open = false;
    beginAttempt(record);
    record.attempt.identityReceived = true;
}

// Byte and packet counts restart here, so they cover only this download. imageDataStarted is set
// only when the session holds an image, which is what later allows a digest.
void DownloadBatch::attemptDownloadStarting(SerialEx& record) {
    record.attempt.imageDataStarted = record.session.image() != nullptr;
    record.attempt.bytesSent = 0;
    record.attempt.packets = 0;
}

// Gives no digest unless image data started and the session still has an image. Otherwise it
// returns the image's digest as lower-case hex.
std::optional<std::string> DownloadBatch::imageDataDigest(const SerialEx& record) const {
    if (!record.attempt.imageDataStarted || !record.session.image()) {
        return std::nullopt;
    }
    // The image's data as the packets carry them, hashed once per image file
    // rather than once per chip.
    const std::optional<Sha256Digest> digest = record.session.image()->dataDigest();
    if (!digest) return std::nullopt;
    return hexText(digest->data(), digest->size(), HexCase::Lower);
}

// With no open attempt this records nothing, so a second end of the same attempt is ignored.
void DownloadBatch::endAttempt(SerialEx& record, int portNumber, DownloadResult result, FailureCode code,
                               const std::string& message) {
    if (!record.attempt.open) {
        return;
    }
    const DownloadAttempt& attempt = record.attempt;
    DownloadRecord r;
    r.startedUnixMs = attempt.startedUnixMs;
    r.endedUnixMs = unixTimeMs();
    const std::uint64_t now = tickCount64();
    // If the tick count has not moved past the start, the duration is 0 rather than a wrapped
    // unsigned difference.
    r.durationMs = static_cast<std::int64_t>(now > attempt.startTick ? now - attempt.startTick : 0);
    // Channel indexes are 0-based; rows in the record start at 1.
    r.row = record.channelIndex + 1;
    // Port and link are filled in only for a positive port number. With 0 the record has neither.
    if (portNumber > 0) {
        r.port = formatText("COM%d", portNumber);
        r.link = record.isUsb ? "USB" : "UART";
    }
    const ChannelSession& chip = record.session;
    // Chip details are recorded only after an identity that carried a non-empty csn.
    if (attempt.identityReceived && !chip.csn().empty()) {
        r.csn = chip.csn();
        if (!chip.esn().empty()) {
            r.esn = chip.esn();
        }
        r.chipStage = stageWord(chip.chipStage());
        // A cInfo of 0 gives Q7; any other value gives Q8.
        r.series = chip.cInfo() == 0 ? "Q7" : "Q8";
        // Only the low 16 bits, as four lower-case hex digits: an appVersion of 0x1A2 gives
        // "01a2".
        r.appVersion = formatText("%04x", static_cast<unsigned>(chip.appVersion()) & 0xFFFFu);
        if (chip.cInfo() >= 1) {
            // Only a Q8 chip is given the extra areas, in step 6.
            for (const ExtraFileEntry& entry : extraFileList) {
                r.extraAreas.push_back(ExtraAreaRecord{entry.startAddress, entry.length, entry.eraseOnly == 1});
            }
        }
    }
    if (!imagePath.empty()) {
        r.image = imagePath;
        r.imageKind = imageKindOf(imagePath);
    }
    // Empty when imageDataDigest finds no image data or no digest.
    r.imageSha256 = imageDataDigest(record);
    r.result = result;
    if (result != DownloadResult::Success) {
        r.failedStep = failedStepWord(record);
        // A failure reported with no code is recorded as Unknown, so a non-success record always
        // carries a code.
        r.failureCode = code == FailureCode::None ? FailureCode::Unknown : code;
    }
    r.message = message;
    r.bytesSent = attempt.bytesSent;
    r.packets = attempt.packets;
    r.retransmissions = attempt.retransmissions;
    record.attempt.open = false;
    events.attemptRecorded(r);
}

// Null records are skipped. An open port gives its own number; otherwise the number the channel's
// timers ran under is used.
void DownloadBatch::endOpenAttempts(DownloadResult result, FailureCode code, const std::string& message) {
    for (const auto& record : registry.records) {
        if (record && record->attempt.open) {
            const int portNumber = record->port.isOpen ? record->port.portNumber : record->timerPortNumber;
            endAttempt(*record, portNumber, result, code, message);
        }
    }
}

// A port that never opened has no attempt, so its record starts and ends at the same moment. The
// row passed in is 0-based and stored 1-based.
void DownloadBatch::recordOpenFailure(int row, int portNumber, bool usb) {
    DownloadRecord r;
    r.startedUnixMs = r.endedUnixMs = unixTimeMs();
    r.row = row + 1;
    r.port = formatText("COM%d", portNumber);
    r.link = usb ? "USB" : "UART";
    if (!imagePath.empty()) {
        r.image = imagePath;
        r.imageKind = imageKindOf(imagePath);
    }
    r.result = DownloadResult::Failed;
    r.failedStep = "open";
    r.failureCode = FailureCode::OpenFailed;
    r.message = "打开失败";
    events.attemptRecorded(r);
}

void DownloadBatch::logOpenFailureReason(int row, int portNumber, bool tellOperator) {
    // A row outside the records is ignored.
    if (row < 0 || static_cast<std::size_t>(row) >= registry.records.size()) {
        return;
    }
    const SerialPort& port = registry.records[static_cast<std::size_t>(row)]->port;
    // If this row's port is closed and another channel holds the same number, that is the reason
    // given. Otherwise the port's own open failure is used; an empty reason logs nothing.
    const std::string reason = !port.isOpen && isPortOpenInRecords(portNumber)
                                   ? formatText("COM%d is open on another channel", portNumber)
                                   : port.openFailure();
    if (reason.empty()) {
        return;
    }
    logLine(formatText("[串口%d] %s", portNumber, reason.c_str()));
    // The operator is told only on request; the log line is written either way.
    if (tellOperator) {
        events.portOpenFailed(row, portNumber, reason);
    }
}

}  // namespace qv
