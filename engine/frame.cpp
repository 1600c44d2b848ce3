/*
 * Checks and builds the wire frames. The checks read a frame's length field and CRC, and the
 * status byte of a chip's reply. finishFrame is the last step of building a tool frame: it appends
 * the CRC and copies the frame into the channel's tx. parseStatus turns a reply's status byte into
 * success, a request for the same frame again, or a DownloadFailure that carries its kind.
 */
#include "engine/frame.h"

#include "app/ui_text.h"
#include "engine/download_failure.h"
#include "engine/le_bytes.h"
#include "engine/serial_ex.h"
#include "image/crc.h"
#include "log/download_log.h"

#include <cstring>
#include <stdexcept>

namespace qv {

namespace {

constexpr int kCrcSize = 2;

}  // namespace

// Command 0x10 matches the final report's state word 0x1000, as 0x01 to 0x06 match the steps.
bool isDeviceCommand(std::uint8_t command) {
    return (command >= 0x01 && command <= 0x06) || command == 0x10;
}

int frameLengthField(std::span<const std::uint8_t> frame) {
    return getLe16(frame.data() + 2);
}

bool checkFrameCrc(std::span<const std::uint8_t> frame) {
    if (frame.size() < kFrameHeaderSize) {
        return false;
    }
    const int length = frameLengthField(frame);
    // L covers at least the check value; a frame cut short has no check value.
    if (length < kCrcSize || static_cast<std::size_t>(length) + kFrameHeaderSize > frame.size()) {
        return false;
    }
    // The CRC covers the header's lead, command and length bytes plus L - 2 payload bytes, so L +
    // 2 bytes. For example, with L = 5 the frame is 9 bytes, bytes 0 to 6 are checked, and the
    // check value is read from bytes 7 and 8.
    const std::size_t covered = static_cast<std::size_t>(length) + 2;
    return crc16(frame.data(), covered) == getLe16(frame.data() + covered);
}

bool isReplyTo(std::span<const std::uint8_t> frame, int command) {
    return frame.size() >= 2 && frame[0] == kChipLead && frame[1] == command;
}

void finishFrame(std::span<std::uint8_t> draft, SerialEx& channel) {
    if (draft.size() < kFrameHeaderSize) {
        throw std::runtime_error("frame draft shorter than its header");
    }
    const int length = frameLengthField(draft);
    const std::size_t total = static_cast<std::size_t>(length) + kFrameHeaderSize;
    // Every check comes before the first write, so a throw leaves both the draft and tx untouched.
    if (length < kCrcSize || total > draft.size() || total > channel.tx.size()) {
        throw std::runtime_error("frame of " + std::to_string(total) + " bytes does not fit the send buffer of " +
                                 std::to_string(channel.tx.size()) + " bytes");
    }
    // For example, with L = 3 the total is 7 and covered is 5, so the CRC goes into bytes 5 and 6.
    const std::size_t covered = total - kCrcSize;
    putLe16(draft.data() + covered, crc16(draft.data(), covered));
    // Builders may draft straight into tx.
    std::memmove(channel.tx.data(), draft.data(), total);
    channel.txLength = static_cast<int>(total);
}

bool parseStatus(std::span<const std::uint8_t> frame, const std::string& prefix, const std::string& stepName,
                 const std::string& stepText, FailureCode stepCode) {
    const std::string head = prefix + stepName;
    // A reply without a payload carries no status: nothing known about it.
    if (frame.size() < kFrameHeaderSize + 1 || frameLengthField(frame) < kCrcSize + 1) {
        throw DownloadFailure(FailureCode::Unexpected, head + uiText(kTextUnknown));
    }
    switch (frame[4]) {
        case 0:
            return true;
        case 1:
            throw DownloadFailure(FailureCode::Crc, head + uiText(kTextDeviceCrc));
        case 2:
            throw DownloadFailure(FailureCode::Length, head + uiText(kTextLength));
        case 3:
            throw DownloadFailure(FailureCode::Verify, head + uiText(kTextVerification));
        case 4:
            logWrite(head + ":重传\n");
            return false;
        case 5:
            // Status 5 alone takes its text and kind from the caller, so each step names its own
            // refusal.
            throw DownloadFailure(stepCode, head + ":" + stepText);
        case 6:
            throw DownloadFailure(FailureCode::Address, head + uiText(kTextStartAddress));
        default:
            throw DownloadFailure(FailureCode::Unknown, head + uiText(kTextUnknown));
    }
}

}  // namespace qv
