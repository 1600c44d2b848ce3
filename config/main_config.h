#pragma once
// The settings, counters and per-row port choice kept in "QVZurazUvirer.ini"
// beside the program, section "MainConfig Setting".
#include "log/line_log.h"
#include "platform/ini_profile.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv {

inline constexpr const char* kConfigFileName = "QVZurazUvirer.ini";
inline constexpr const char* kConfigSection = "MainConfig Setting";

// The configuration file beside the program; programDir ends with '/'.
std::string configPath(const std::string& programDir);

// One field per key; the defaults hold only while no file exists.
struct MainConfig {
    bool debug = false;
    std::string filePath;
    int batchSize = 4;
    int timeOutMs = 5000;
    bool allowChooseFile = true;
    std::string signAppFileName;
    int downloadsGapTimeSecond = 1;
    bool jitterBuffer = false;
    bool baud_is_2m = false;
    int successCount = 0;
    int totalCount = 0;
    std::string enableCOM;
    // "recordsPath": the records file; absent, the default file beside the
    // program; empty, no records. Never written by the tool.
    std::optional<std::string> recordsPath;
    // "recordLabels": "lot=A17;work_order=WO-118", labels every record
    // carries. Never written by the tool.
    std::string recordLabels;
    // "metricsFile": the station's figures for a metrics scraper, rewritten
    // every few seconds; empty or absent, none. Never written by the tool.
    std::string metricsFile;

    // Removes temporary files a killed save left beside the file. Then,
    // without a file at iniPath, writes every key with the current values in
    // one go (creating the file) and keeps them; returns why the file could
    // not be written, empty when it was. Otherwise reads every key: a missing
    // key reads as 0, false or empty, not as its default. A value longer
    // than kProfileValueMax bytes is never used cut: its field is left as a
    // missing key leaves it, its key goes into `unreadKeys`, and once every
    // key is read a std::runtime_error naming those keys is thrown.
    std::string loadConfig(const std::string& iniPath);

    // Set by loadConfig: the counters the window holds came from the file, so
    // writing them back loses nothing.
    bool loaded = false;
    // Keys whose values could not be read: what the file holds for them is
    // not known, so it must not be written over.
    std::set<std::string> unreadKeys;
};

// The four keys written back when a batch starts and when the window closes,
// as the window shows them. A key the window never filled (no image taken
// yet, no rows built, counters never loaded) is absent and left as it is.
struct ShownConfig {
    std::optional<std::string> filePath;      // the image path shown in the window
    std::optional<std::string> successCount;  // the counters' texts as shown
    std::optional<std::string> totalCount;
    std::optional<std::string> enableCOM;  // buildEnableCom() of the rows
};

// Writes filePath, successCount, totalCount and enableCOM, those present,
// in one replacement of the file, so the counters never part. A value that
// would not read back as written (longer than kProfileValueMax bytes, say) is left out
// and keeps its old value in the file; the others are written all the same.
// Fails, with the reason, when any value was left out or nothing could be
// written.
ProfileWriteResult saveConfig(const std::string& iniPath, const ShownConfig& shown);

// The logs' size cap and rolled files kept, from the keys "logMaxMB" and
// "logKeep" of the file at iniPath, read before the logs are opened. An
// absent, empty or negative value keeps the default (256 MB, 4 files); 0
// means no cap. Never written by the tool.
LogLimits logLimitsFrom(const std::string& iniPath);

// "COM3|-|COM5": each row's selected port text, "-" for a row without a
// selection, joined with "|"; empty without rows.
std::string buildEnableCom(const std::vector<std::optional<std::string>>& rowSelections);

// Integer text as the file holds it: decimal from the start, optional sign,
// trailing text ignored, 0 without leading digits, saturated to the int range.
int parseConfigInt(const std::string& text);
// Only the exact text "1" is true.
bool parseConfigBool(const std::string& text);

}  // namespace qv
