#pragma once
// The station's figures for a metrics scraper, in the text exposition format
// a node exporter's textfile collector reads: counters of the attempts taken
// from the records as they are written (so the two always agree), the rows'
// failures in a row, the channels by phase, and one info series naming the
// tool, the image and the station's labels. Nothing in it grows with the
// chips: no CSN and no time stamp, only rows, ports, results and codes.
#include "log/download_record.h"

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace qv {

// Channels by what they do now.
struct ChannelPhases {
    int waiting = 0;      // for a chip, a port, or the gap before the next chip
    int downloading = 0;  // a chip identified itself and its attempt is open
    int idle = 0;         // no batch runs, or the channel has ended
};

// Everything the file says besides the counted attempts.
struct MetricsScene {
    std::string station;  // the `station` label of every series
    std::string host;
    std::string toolVersion;
    std::string imageSha256;  // of the image file; empty when none is taken
    std::vector<RecordLabel> labels;
    // Entry i: chips row i + 1 has failed since its last success.
    std::vector<int> failuresInARow;
    ChannelPhases phases;
};

// Counts every record written, of whatever result.
class AttemptTally {
public:
    void add(const DownloadRecord& record);

    struct RowPort {
        int row = 0;
        std::string port;  // empty when the attempt had none
        auto operator<=>(const RowPort&) const = default;
    };
    struct Counts {
        std::int64_t success = 0, failed = 0, timeout = 0, stopped = 0;
    };
    const std::map<RowPort, Counts>& attempts() const { return attempts_; }
    const std::map<FailureCode, std::int64_t>& failures() const { return failures_; }
    std::int64_t bytesSent() const { return bytesSent_; }

private:
    std::map<RowPort, Counts> attempts_;
    std::map<FailureCode, std::int64_t> failures_;
    std::int64_t bytesSent_ = 0;
};

// The metrics file the INI key `metricsFile` names: none when it is empty,
// a relative path taken from the program directory (which ends with '/').
std::string metricsPathFor(const std::string& configured, const std::string& programDir);
// The `station` label of every series: the record label "station" where the
// station has one (as the records' queries name a station), else the metrics
// file's name without ".prom", unique among the files of the collector's
// directory.
std::string metricsStationName(const std::string& metricsPath, const std::vector<RecordLabel>& labels);

// The whole metrics file.
std::string metricsText(const AttemptTally& tally, const MetricsScene& scene);

// A record label key as a metric label name: "label_" then the key with every
// character a label name may not hold ('-', '.') made '_'.
std::string metricLabelName(const std::string& recordLabelKey);

}  // namespace qv
