/*
 * Turns a DownloadRecord into one compact JSON line and supplies its pieces: stable words for the
 * enums, ISO UTC times with milliseconds, random 128-bit ids and station labels. addRecordLabels
 * splits a ';' list, checks each item with parseRecordLabel and merges it through setRecordLabel.
 * recordJsonLine then writes the labels as an object in vector order.
 */
#include "log/download_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <sys/random.h>

namespace qv {

namespace {

using Json = nlohmann::ordered_json;

// An absent field becomes JSON null, and a present one becomes a string, even when it is empty.
Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

const char* resultWord(DownloadResult result) {
    switch (result) {
        case DownloadResult::Success: return "success";
        case DownloadResult::Failed: return "failed";
        case DownloadResult::Timeout: return "timeout";
        case DownloadResult::Stopped: return "stopped";
    }
    // Reached only for a value outside the named enumerators, such as one made by a cast.
    return "failed";
}

const char* failureWord(FailureCode code) {
    switch (code) {
        case FailureCode::None: return "";
        case FailureCode::Crc: return "crc";
        case FailureCode::Length: return "length";
        case FailureCode::Verify: return "verify";
        case FailureCode::Address: return "address";
        case FailureCode::Key: return "key";
        case FailureCode::FlashWrite: return "flash_write";
        case FailureCode::Unexpected: return "unexpected";
        case FailureCode::Timeout: return "timeout";
        case FailureCode::SerialError: return "serial_error";
        case FailureCode::RefusedImage: return "refused_image";
        case FailureCode::OpenFailed: return "open_failed";
        case FailureCode::Image: return "image";
        case FailureCode::RunLimit: return "run_limit";
        case FailureCode::Stopped: return "stopped";
        case FailureCode::Unknown: return "unknown";
    }
    // Likewise, an unnamed value is reported as unknown.
    return "unknown";
}

std::string isoUtcMs(std::int64_t unixMs) {
    std::int64_t seconds = unixMs / 1000;
    std::int64_t millis = unixMs % 1000;
    // Division truncates toward zero, so negative times are floored by hand. For -1, seconds is 0
    // and millis is -1; this becomes millis 999 and seconds -1, which prints
    // 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return text;
}

std::string newRecordId() {
    unsigned char bytes[16] = {};
    std::size_t got = 0;
    // Repeats a call interrupted by a signal. An error or a zero return ends the loop with the
    // bytes read so far.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // no random source: what was read, and the time below
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        // Seeded once, from the steady clock at its first use, and shared by every later call that
        // also falls short.
        static std::mt19937_64 fallback{
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
        for (std::size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(fallback());
    }
    // Each byte becomes two digits, high half first: 0xa7 gives "a7", so 16 bytes give 32 digits.
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        id += digits[b >> 4];
        id += digits[b & 15];
    }
    return id;
}

std::optional<RecordLabel> parseRecordLabel(const std::string& text) {
    const auto equals = text.find('=');
    // The key is everything before the first '=', so "a=b=c" has key "a" and value "b=c". A
    // leading '=' (an empty key) or a key over 64 characters is refused.
    if (equals == std::string::npos || equals == 0 || equals > 64) return std::nullopt;
    const std::string key = text.substr(0, equals);
    const std::string value = text.substr(equals + 1);
    const bool keyOk = std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
    // An empty value, as in "lot=", is accepted; ';' is refused because addRecordLabels splits on
    // it.
    if (!keyOk || value.find_first_of(";\r\n") != std::string::npos) return std::nullopt;
    return RecordLabel{key, value};
}

void setRecordLabel(std::vector<RecordLabel>& labels, const RecordLabel& label) {
    // A key already present keeps its place in the order; only its value changes.
    for (RecordLabel& existing : labels) {
        if (existing.key == label.key) {
            existing.value = label.value;
            return;
        }
    }
    labels.push_back(label);
}

std::string addRecordLabels(const std::string& list, std::vector<RecordLabel>& labels) {
    std::string malformed;
    std::size_t begin = 0;
    // The '<=' lets the text after the last ';' be visited even when empty, so "lot=A17;" yields
    // that item and then an empty one, which is skipped.
    while (begin <= list.size()) {
        const auto end = std::min(list.find(';', begin), list.size());
        std::string item = list.substr(begin, end - begin);
        // An all-blank item is emptied entirely: erasing from npos removes the whole string, and
        // the second erase then removes nothing.
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) {
            if (const auto label = parseRecordLabel(item)) {
                setRecordLabel(labels, *label);
            } else if (malformed.empty()) {
                malformed = item;
            }
        }
        begin = end + 1;
    }
    return malformed;
}

// Ordered JSON keeps keys in insertion order, so the fields appear as listed below and the labels
// in their vector order.
std::string recordJsonLine(const DownloadRecord& record) {
    Json areas = Json::array();
    for (const ExtraAreaRecord& area : record.extraAreas) {
        areas.push_back(Json{{"address", area.address}, {"length", area.length}, {"erase_only", area.eraseOnly}});
    }
    Json labels = Json::object();
    for (const RecordLabel& label : record.labels) labels[label.key] = label.value;
    // An empty id, an empty tool version and FailureCode::None are written as null rather than as
    // empty strings.
    const Json object{
        {"schema", kRecordSchema},
        {"id", record.id.empty() ? Json(nullptr) : Json(record.id)},
        {"started", isoUtcMs(record.startedUnixMs)},
        {"ended", isoUtcMs(record.endedUnixMs)},
        {"host", record.host},
        {"row", record.row},
        {"port", orNull(record.port)},
        {"link", orNull(record.link)},
        {"csn", orNull(record.csn)},
        {"esn", orNull(record.esn)},
        {"chip_stage", orNull(record.chipStage)},
        {"series", orNull(record.series)},
        {"app_version", orNull(record.appVersion)},
        {"image", orNull(record.image)},
        {"image_kind", orNull(record.imageKind)},
        {"image_sha256", orNull(record.imageSha256)},
        {"extra_areas", areas},
        {"result", resultWord(record.result)},
        {"failed_step", orNull(record.failedStep)},
        {"failure_code",
         record.failureCode == FailureCode::None ? Json(nullptr) : Json(failureWord(record.failureCode))},
        {"message", record.message},
        {"bytes_sent", record.bytesSent},
        {"packets", record.packets},
        {"retransmissions", record.retransmissions},
        {"duration_ms", record.durationMs},
        {"tool_version", record.toolVersion.empty() ? Json(nullptr) : Json(record.toolVersion)},
        {"labels", labels},
    };
    // Paths and texts are bytes as the system gave them: anything that is not
    // UTF-8 is replaced rather than failing the record.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qv
