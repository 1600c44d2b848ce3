#pragma once
// The record of one download attempt: what went into which chip, when, where,
// and how it ended. One record is one line of JSON in the records file, the
// interface for a production line's own queries and log shippers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

enum class DownloadResult { Success, Failed, Timeout, Stopped };

// Why an attempt did not succeed, as a stable word for queries.
enum class FailureCode {
    None,
    Crc,           // a check value was wrong (the chip's report, or a reply's own)
    Length,        // the chip reported a length error
    Verify,        // the chip's verification of what it was sent failed
    Address,       // the chip refused a start address
    Key,           // the chip could not write the key
    FlashWrite,    // the chip could not erase or write an extra area
    Unexpected,    // a reply that does not fit the conversation
    Timeout,       // no reply within the reply time-out
    SerialError,   // the port failed or went away
    RefusedImage,  // the image does not fit the chip's stage or series
    OpenFailed,    // the port did not open
    Image,         // the image could not be read for the chip
    RunLimit,      // the run's time limit ended it
    Stopped,       // stopped by the operator, a signal or closing the window
    Unknown,       // any other failure; the message tells
};

const char* resultWord(DownloadResult result);
// Empty for FailureCode::None.
const char* failureWord(FailureCode code);

// The version of the record's layout; raised when a field changes meaning.
constexpr int kRecordSchema = 1;

// A label of the station's own (lot, work order, operator) carried by every
// record.
struct RecordLabel {
    std::string key;
    std::string value;
    bool operator==(const RecordLabel&) const = default;
};

struct ExtraAreaRecord {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    bool eraseOnly = false;
};

// Fields not known for an attempt (a chip that never identified itself) are
// absent and written as null.
struct DownloadRecord {
    std::string id;  // 128 random bits in hex: a line sent twice is found out
    std::int64_t startedUnixMs = 0;
    std::int64_t endedUnixMs = 0;
    std::string host;
    int row = 0;                      // 1 for the first channel row
    std::optional<std::string> port;  // "COM7"
    std::optional<std::string> link;  // "UART" or "USB"
    std::optional<std::string> csn;
    std::optional<std::string> esn;
    std::optional<std::string> chipStage;   // "test", "debug", "product", "scrap" or "unknown"
    std::optional<std::string> series;      // "Q7" or "Q8"
    std::optional<std::string> appVersion;  // four hex digits, as the chip reports it
    std::optional<std::string> image;       // the path as given
    std::optional<std::string> imageKind;   // "bin", "hex", "sig", "sigx" or "sigx_1"
    std::optional<std::string> imageSha256;
    std::vector<ExtraAreaRecord> extraAreas;
    DownloadResult result = DownloadResult::Failed;
    std::optional<std::string> failedStep;
    FailureCode failureCode = FailureCode::None;
    std::string message;  // what the channel's row showed
    std::int64_t bytesSent = 0;
    int packets = 0;
    int retransmissions = 0;
    std::int64_t durationMs = 0;
    std::string toolVersion;
    std::vector<RecordLabel> labels;  // in the order given, each key once
};

// A new record id: 32 lowercase hex digits from the system's random source.
std::string newRecordId();

// "key=value" as a label: the key is 1 to 64 letters, digits, '_', '-' or
// '.', the value any text without ';' or a line break. Empty when malformed.
std::optional<RecordLabel> parseRecordLabel(const std::string& text);
// "lot=A17;work_order=WO-118" (blanks around items ignored, empty items
// skipped) into `labels`, a key given again replacing its value. Returns the
// first malformed item, empty when there is none (the good ones are taken).
std::string addRecordLabels(const std::string& list, std::vector<RecordLabel>& labels);
// Sets `label` in `labels`, replacing the value of a key already there.
void setRecordLabel(std::vector<RecordLabel>& labels, const RecordLabel& label);

// "2024-03-07T09:05:03.045Z" for a time in milliseconds since 1970 UTC.
std::string isoUtcMs(std::int64_t unixMs);

// The record as one line of JSON (UTF-8, bytes that are not UTF-8 replaced),
// fields in their documented order, ending with a line feed.
std::string recordJsonLine(const DownloadRecord& record);

}  // namespace qv
