/*
 * Completes outgoing frames and reads the status of replies. finishFrame checks a drafted frame's
 * declared length, appends its CRC-16 and copies it into the send buffer. parseStatus turns a
 * reply's status byte into true, false or a thrown DownloadFailure.
 */
#include "engine/channel_frame.h"

#include "engine/download_failure.h"
#include "text/ui_text.h"
#include "wire/crc.h"
#include "wire/le_bytes.h"

#include <cstring>
#include <stdexcept>

namespace qv {

void finishFrame(std::span<std::uint8_t> draft, TxFrame& tx) {
    if (draft.size() < kFrameHeaderSize) {
        throw std::runtime_error("frame draft shorter than its header");
    }
    const int length = frameLengthField(draft);
    // Example: a length field of 0x0121 (289) gives a total of 293 bytes; the CRC covers bytes 0
    // to 290 and is written at 291 and 292.
    const std::size_t total = static_cast<std::size_t>(length) + kFrameHeaderSize;
    // A length below the CRC size would put the CRC inside the header. The total is checked
    // against both buffers because the draft and tx may differ in size.
    if (length < kFrameCrcSize || total > draft.size() || total > tx.bytes.size()) {
        throw std::runtime_error("frame of " + std::to_string(total) + " bytes does not fit the send buffer of " +
                                 std::to_string(tx.bytes.size()) + " bytes");
    }
    const std::size_t covered = total - kFrameCrcSize;
    putLe16(draft.data() + covered, crc16(draft.data(), covered));
    // Builders may draft straight into tx.
    std::memmove(tx.bytes.data(), draft.data(), total);
    tx.length = static_cast<int>(total);
}

bool parseStatus(std::span<const std::uint8_t> frame, const std::string& prefix, const std::string& stepName,
                 const std::string& stepText, FailureCode stepCode) {
    // The prefix and step name lead every failure text built below, so a failure names where it
    // came from.
    const std::string head = prefix + stepName;
    // A reply without a payload carries no status: nothing known about it.
    if (frame.size() < kFrameHeaderSize + 1 || frameLengthField(frame) < kFrameCrcSize + 1) {
        throw DownloadFailure(FailureCode::Unexpected, head + uiText(kTextUnknown));
    }
    // Byte 4 is the first byte after the header. A value outside the enum falls to default and is
    // reported as Unknown.
    switch (static_cast<Status>(frame[4])) {
        case Status::Ok: return true;
        case Status::DeviceCrc: throw DownloadFailure(FailureCode::Crc, head + uiText(kTextDeviceCrc));
        case Status::Length: throw DownloadFailure(FailureCode::Length, head + uiText(kTextLength));
        case Status::Verification: throw DownloadFailure(FailureCode::Verify, head + uiText(kTextVerification));
        case Status::Again: return false;
        case Status::StepFailed: throw DownloadFailure(stepCode, head + ":" + stepText);
        case Status::StartAddress: throw DownloadFailure(FailureCode::Address, head + uiText(kTextStartAddress));
        default: throw DownloadFailure(FailureCode::Unknown, head + uiText(kTextUnknown));
    }
}

}  // namespace qv
