#pragma once
// A channel's frames: finishing the frame it sends, reading the status of
// the reply it gets.
#include "log/download_record.h"
#include "wire/frame.h"

#include <cstdint>
#include <span>
#include <string>

namespace qv {

class SerialEx;

// Last step of every framed tool frame: appends the CRC-16 of the first L + 2
// bytes of `draft` at L + 2 (low byte first), copies the L + 4 bytes into the
// channel's tx and sets its txLength. Throws std::runtime_error, leaving the
// channel as it was, when the frame would not fit in `draft` or in tx.
void finishFrame(std::span<std::uint8_t> draft, SerialEx& channel);

// Reads the status byte of a reply (payload byte 0). Status 0: true.
// Status 4 (retransmission): logs "<prefix><stepName>:重传" and returns false.
// Any other status throws DownloadFailure with prefix, step name and the
// status text, and the kind of failure the status means; status 5 uses ":"
// followed by `stepText`, and `stepCode` as its kind.
bool parseStatus(std::span<const std::uint8_t> frame, const std::string& prefix,
                 const std::string& stepName, const std::string& stepText,
                 FailureCode stepCode = FailureCode::Unknown);

}  // namespace qv
