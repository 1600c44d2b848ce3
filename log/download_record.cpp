#include "log/download_record.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace qv {

namespace {

using Json = nlohmann::ordered_json;

Json orNull(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

const char* resultWord(DownloadResult result) {
    switch (result) {
        case DownloadResult::Success:
            return "success";
        case DownloadResult::Failed:
            return "failed";
        case DownloadResult::Timeout:
            return "timeout";
        case DownloadResult::Stopped:
            return "stopped";
    }
    return "failed";
}

const char* failureWord(FailureCode code) {
    switch (code) {
        case FailureCode::None:
            return "";
        case FailureCode::Crc:
            return "crc";
        case FailureCode::Length:
            return "length";
        case FailureCode::Verify:
            return "verify";
        case FailureCode::Address:
            return "address";
        case FailureCode::Key:
            return "key";
        case FailureCode::FlashWrite:
            return "flash_write";
        case FailureCode::Unexpected:
            return "unexpected";
        case FailureCode::Timeout:
            return "timeout";
        case FailureCode::SerialError:
            return "serial_error";
        case FailureCode::RefusedImage:
            return "refused_image";
        case FailureCode::OpenFailed:
            return "open_failed";
        case FailureCode::Image:
            return "image";
        case FailureCode::RunLimit:
            return "run_limit";
        case FailureCode::Stopped:
            return "stopped";
        case FailureCode::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string isoUtcMs(std::int64_t unixMs) {
    std::int64_t seconds = unixMs / 1000;
    std::int64_t millis = unixMs % 1000;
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

std::string recordJsonLine(const DownloadRecord& record) {
    Json areas = Json::array();
    for (const ExtraAreaRecord& area : record.extraAreas) {
        areas.push_back(Json{{"address", area.address}, {"length", area.length}, {"erase_only", area.eraseOnly}});
    }
    const Json object{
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
        {"failure_code", record.failureCode == FailureCode::None ? Json(nullptr)
                                                                  : Json(failureWord(record.failureCode))},
        {"message", record.message},
        {"bytes_sent", record.bytesSent},
        {"packets", record.packets},
        {"retransmissions", record.retransmissions},
        {"duration_ms", record.durationMs},
    };
    // Paths and texts are bytes as the system gave them: anything that is not
    // UTF-8 is replaced rather than failing the record.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qv
