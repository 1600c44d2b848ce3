/*
 * Builds the station's metrics text: AttemptTally::add counts each record by row and port, by
 * failure code and in bytes, and metricsText walks those counts and a MetricsScene to put out six
 * families through Exposition. Each Exposition sample reuses the name the last family() call set,
 * so a family must be opened before its samples, and every sample carries the station label first
 * inside its braces. Path and station name come from metricsPathFor and metricsStationName.
 */
#include "log/station_metrics.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qv {

namespace {

// Codes given a zero sample before their first failure; this order does not set the output order,
// which follows the map's key order.
constexpr std::array kFailureCodes = {
    FailureCode::Crc,         FailureCode::Length,       FailureCode::Verify,     FailureCode::Address,
    FailureCode::Key,         FailureCode::FlashWrite,   FailureCode::Unexpected, FailureCode::Timeout,
    FailureCode::SerialError, FailureCode::RefusedImage, FailureCode::OpenFailed, FailureCode::Image,
    FailureCode::RunLimit,    FailureCode::Stopped,      FailureCode::Unknown,
};

// A label value as the exposition format quotes it.
std::string quoted(const std::string& value) {
    // Backslash, double quote and newline are escaped and all else is copied: a"b becomes "a\"b"
    // with its surrounding quotes.
    std::string text = "\"";
    for (const char c : value) {
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '"') {
            text += "\\\"";
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += c;
        }
    }
    return text + "\"";
}

class Exposition {
public:
    // The station pair is built once and leads every sample's labels.
    explicit Exposition(const std::string& station) : station_("station=" + quoted(station)) {}

    void family(const char* name, const char* type, const char* help) {
        // The HELP and TYPE lines head the family, and its name is kept for the samples after it.
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        name_ = name;
    }
    // `labels`: further name="value" pairs, each starting with ','.
    void sample(const std::string& labels, std::int64_t value) {
        // With empty `labels` the braces hold only the station pair, as for the byte count.
        text_ += name_ + "{" + station_ + labels + "} " + std::to_string(value) + "\n";
    }
    std::string take() { return std::move(text_); }

private:
    std::string station_;
    std::string name_;
    std::string text_;
};

// The leading comma lets pairs be appended straight after the station pair; for row 2 it gives
// ,row="2".
std::string label(const char* name, const std::string& value) { return std::string(",") + name + "=" + quoted(value); }

}  // namespace

void AttemptTally::add(const DownloadRecord& record) {
    // A record without a port is counted under an empty port, so its row still shows.
    Counts& counts = attempts_[RowPort{record.row, record.port.value_or("")}];
    switch (record.result) {
        case DownloadResult::Success: ++counts.success; break;
        case DownloadResult::Failed: ++counts.failed; break;
        case DownloadResult::Timeout: ++counts.timeout; break;
        case DownloadResult::Stopped: ++counts.stopped; break;
    }
    // Only records naming a failure code are counted by code.
    if (record.failureCode != FailureCode::None) ++failures_[record.failureCode];
    // Bytes are summed for every result, stopped attempts too.
    bytesSent_ += record.bytesSent;
}

std::string metricsPathFor(const std::string& configured, const std::string& programDir) {
    // Empty stays empty (no file) and an absolute path is kept; "m.prom" with "/opt/q/" gives
    // "/opt/q/m.prom", which needs programDir's trailing '/'.
    if (configured.empty() || configured.front() == '/') return configured;
    return programDir + configured;
}

std::string metricsStationName(const std::string& metricsPath, const std::vector<RecordLabel>& labels) {
    for (const RecordLabel& label : labels) {
        // The first non-empty "station" label wins; an empty one is passed over.
        if (label.key == "station" && !label.value.empty()) return label.value;
    }
    const auto slash = metricsPath.rfind('/');
    std::string name = slash == std::string::npos ? metricsPath : metricsPath.substr(slash + 1);
    constexpr std::string_view kSuffix = ".prom";
    // The size test leaves a name that is only ".prom" whole, so the name never becomes empty from
    // this step: "/d/a.prom" gives "a".
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
    return name;
}

std::string metricLabelName(const std::string& recordLabelKey) {
    std::string name = "label_" + recordLabelKey;
    for (char& c : name) {
        // Only these two characters are replaced: "line-no.x" gives "label_line_no_x".
        if (c == '-' || c == '.') c = '_';
    }
    return name;
}

std::string metricsText(const AttemptTally& tally, const MetricsScene& scene) {
    Exposition out(scene.station);

    out.family("quorvel_attempts_total", "counter", "Download attempts ended, by channel row, port and result.");
    for (const auto& [at, counts] : tally.attempts()) {
        const std::string where = label("row", std::to_string(at.row)) + label("port", at.port);
        // Every result of a row and port once any is there, so a ratio of
        // two of them never lacks its other side.
        out.sample(where + label("result", "success"), counts.success);
        out.sample(where + label("result", "failed"), counts.failed);
        out.sample(where + label("result", "timeout"), counts.timeout);
        out.sample(where + label("result", "stopped"), counts.stopped);
    }

    out.family("quorvel_failures_total", "counter", "Attempts that did not succeed, by failure code.");
    // Every code from the start, so an increase shows from its first failure;
    // a code counted but not listed here is still put out.
    std::map<FailureCode, std::int64_t> failures = tally.failures();
    // The tally's map is copied, and try_emplace adds a zero only where no count exists, so real
    // counts stay as they are.
    for (const FailureCode code : kFailureCodes) failures.try_emplace(code, 0);
    for (const auto& [code, count] : failures) out.sample(label("failure_code", failureWord(code)), count);

    out.family("quorvel_sent_bytes_total", "counter", "Image bytes sent to chips in data packets.");
    // One sample with only the station label.
    out.sample("", tally.bytesSent());

    out.family("quorvel_row_consecutive_failures", "gauge",
               "Chips the channel row has failed one after another since its last success.");
    for (std::size_t row = 0; row < scene.failuresInARow.size(); ++row) {
        // Index 0 is row 1, as the scene numbers rows.
        out.sample(label("row", std::to_string(row + 1)), scene.failuresInARow[row]);
    }

    out.family("quorvel_channels", "gauge", "Channels waiting for a chip, downloading one, or idle.");
    out.sample(label("phase", "waiting"), scene.phases.waiting);
    out.sample(label("phase", "downloading"), scene.phases.downloading);
    out.sample(label("phase", "idle"), scene.phases.idle);

    out.family("quorvel_station_info", "gauge", "The station's host, tool version, image digest and labels.");
    std::string info =
        label("host", scene.host) + label("version", scene.toolVersion) + label("image_sha256", scene.imageSha256);
    std::vector<std::string> names;
    for (const RecordLabel& each : scene.labels) {
        // "a-b" and "a.b" are one name here: the first given is kept.
        const std::string name = metricLabelName(each.key);
        // A repeated name is skipped, since one series may not carry the same label name twice.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        info += label(name.c_str(), each.value);
    }
    // The value is always 1; what the series says is in its labels.
    out.sample(info, 1);
    return out.take();
}

}  // namespace qv
