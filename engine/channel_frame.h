#pragma once
// A channel's frames: finishing the frame it sends, reading the status of
// the reply it gets.
#include "log/download_record.h"
#include "wire/frame.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qv {

constexpr int kTxSize = 1'100;

// The frame a channel sends next; a resend writes it again unchanged.
struct TxFrame {
    std::array<std::uint8_t, kTxSize> bytes{};
    int length = 0;  // 0: nothing to send

    std::span<const std::uint8_t> view() const {
        return {bytes.data(), static_cast<std::size_t>(length > 0 ? length : 0)};
    }
};

// Last step of every framed tool frame: appends the CRC-16 of the first L + 2
// bytes of `draft` at L + 2 (low byte first) and copies the L + 4 bytes into
// `tx`. Throws std::runtime_error, leaving `tx` as it was, when the frame
// would not fit in `draft` or in `tx`.
void finishFrame(std::span<std::uint8_t> draft, TxFrame& tx);

// Reads the status byte of a reply (payload byte 0). Status 0: true.
// Status 4 (retransmission): false; the caller traces it.
// Any other status throws DownloadFailure with prefix, step name and the
// status text, and the kind of failure the status means; status 5 uses ":"
// followed by `stepText`, and `stepCode` as its kind.
bool parseStatus(std::span<const std::uint8_t> frame, const std::string& prefix, const std::string& stepName,
                 const std::string& stepText, FailureCode stepCode = FailureCode::Unknown);

}  // namespace qv
