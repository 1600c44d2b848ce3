/*
 * Reads and writes the tool's settings in one section of the configuration file. forEachKey lists
 * the twelve fields that are written on first start and read back, and overloaded valueText and
 * readValue convert each field by its type. The records, labels and metrics keys are only read.
 * saveConfig writes back just the four fields the window shows, in one write, while buildEnableCom
 * and logLimitsFrom build or read single keys.
 */
#include "config/main_config.h"

#include "platform/file_replace.h"
#include "platform/files.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace qv {

// This is plain concatenation, so programDir must already end with a separator.
std::string configPath(const std::string& programDir) { return programDir + kConfigFileName; }

int parseConfigInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Saturate rather than wrap: a huge count or time-out stays huge.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
    std::int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping at every digit keeps value far below the int64 range, however many digits
        // follow.
        if (value > limit) {
            value = limit;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

// Only exactly "1" is true: "true", "01" and " 1" all read as false.
bool parseConfigBool(const std::string& text) { return text == "1"; }

namespace {

// Every key in file order, with where its value lives in MainConfig.
template <typename Visit>
void forEachKey(MainConfig& c, Visit&& visit) {
    visit("filePath", c.filePath);
    visit("batchSize", c.batchSize);
    visit("timeOutMs", c.timeOutMs);
    visit("allowChooseFile", c.allowChooseFile);
    visit("signAppFileName", c.signAppFileName);
    visit("downloadsGapTimeSecond", c.downloadsGapTimeSecond);
    visit("jitterBuffer", c.jitterBuffer);
    visit("baud_is_2m", c.baud_is_2m);
    visit("debug", c.debug);
    visit("successCount", c.successCount);
    visit("totalCount", c.totalCount);
    visit("enableCOM", c.enableCOM);
}

std::string valueText(const std::string& value) { return value; }
std::string valueText(int value) { return std::to_string(value); }
std::string valueText(bool value) { return value ? "1" : "0"; }

void readValue(const std::string& text, std::string& field) { field = text; }
void readValue(const std::string& text, int& field) { field = parseConfigInt(text); }
void readValue(const std::string& text, bool& field) { field = parseConfigBool(text); }

}  // namespace

std::string MainConfig::loadConfig(const std::string& iniPath) {
    loaded = true;
    unreadKeys.clear();
    removeStaleReplaceTemps(iniPath);
    if (!fileExists(iniPath)) {
        // All keys at once: a start cut short leaves no file, never a part
        // of one whose missing keys would read as 0.
        std::vector<ProfileEntry> entries;
        // Defaults are written as text, true as "1" and ints in decimal, so they read back
        // unchanged.
        forEachKey(*this, [&](const char* key, const auto& field) { entries.push_back({key, valueText(field)}); });
        // The reason is empty when the write worked; either way the fields keep their defaults.
        return writeProfileStrings(kConfigSection, entries, iniPath).reason;
    }
    std::string tooLong;
    forEachKey(*this, [&](const char* key, auto& field) {
        std::string text;
        // A value that is too long leaves text empty, so its field reads as if the key were
        // missing.
        try {
            text = getProfileString(kConfigSection, key, "", iniPath);
        } catch (const ProfileValueTooLong& failure) {
            tooLong += (tooLong.empty() ? "" : "; ") + std::string(failure.what());
            unreadKeys.insert(key);
        }
        // This runs after a failure too, so such a field becomes 0, false or empty instead of
        // keeping its earlier value.
        readValue(text, field);
    });
    // A line break cannot be a value, so it tells a missing key from an empty one.
    try {
        const std::string records = getProfileString(kConfigSection, "recordsPath", "\n", iniPath);
        recordsPath = records == "\n" ? std::nullopt : std::optional<std::string>(records);
    } catch (const ProfileValueTooLong& failure) {
        tooLong += (tooLong.empty() ? "" : "; ") + std::string(failure.what());
    }
    try {
        recordLabels = getProfileString(kConfigSection, "recordLabels", "", iniPath);
    } catch (const ProfileValueTooLong& failure) {
        tooLong += (tooLong.empty() ? "" : "; ") + std::string(failure.what());
    }
    try {
        metricsFile = getProfileString(kConfigSection, "metricsFile", "", iniPath);
    } catch (const ProfileValueTooLong& failure) {
        tooLong += (tooLong.empty() ? "" : "; ") + std::string(failure.what());
    }
    // The error is thrown only after every key is read, so it names all too-long keys, joined by
    // "; ".
    if (!tooLong.empty()) {
        throw std::runtime_error(tooLong);
    }
    return {};
}

ProfileWriteResult saveConfig(const std::string& iniPath, const ShownConfig& shown) {
    std::vector<ProfileEntry> entries;
    std::string leftOut;
    const auto add = [&](const char* key, const std::optional<std::string>& value) {
        if (!value) {
            return;
        }
        // A value that would not read back is skipped on its own; the others still go into the one
        // write.
        if (std::string problem = profileEntryProblem(kConfigSection, key, *value); !problem.empty()) {
            leftOut += (leftOut.empty() ? "" : "; ") + problem;
            return;
        }
        entries.push_back({key, *value});
    };
    add("filePath", shown.filePath);
    add("successCount", shown.successCount);
    add("totalCount", shown.totalCount);
    add("enableCOM", shown.enableCOM);
    ProfileWriteResult result;
    // With nothing to write, the file is not touched.
    if (!entries.empty()) {
        result = writeProfileStrings(kConfigSection, entries, iniPath);
    }
    if (!leftOut.empty()) {
        result.ok = false;
        // Reasons for left-out values come first, then any failure of the write itself.
        result.reason = leftOut + (result.reason.empty() ? "" : "; " + result.reason);
    }
    return result;
}

std::string buildEnableCom(const std::vector<std::optional<std::string>>& rowSelections) {
    std::string text;
    for (const auto& selection : rowSelections) {
        // Rows {"COM3", none, "COM5"} build "COM3|-|COM5|", and the trailing bar is removed below.
        text += selection ? *selection : std::string("-");
        text += '|';
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

}  // namespace qv

namespace qv {

LogLimits logLimitsFrom(const std::string& iniPath) {
    LogLimits limits;
    const auto read = [&](const char* key) -> std::optional<int> {
        try {
            const std::string text = getProfileString(kConfigSection, key, "", iniPath);
            const int value = parseConfigInt(text);
            // Empty text is told apart from "0": empty keeps the default, while "0" is used and
            // means no cap.
            if (text.empty() || value < 0) return std::nullopt;
            return value;
        } catch (const std::exception&) {
            return std::nullopt;  // too long to be a number: the default
        }
    };
    // Megabytes become bytes by shifting: 3 gives 3,145,728; even INT_MAX fits in 64 bits after
    // the shift.
    if (const auto megabytes = read("logMaxMB")) limits.maxBytes = static_cast<std::uint64_t>(*megabytes) << 20;
    if (const auto keep = read("logKeep")) limits.keep = *keep;
    return limits;
}

}  // namespace qv
