// The metrics file: counted from the records, in the exposition format, put
// out whole.
#include "log/station_metrics.h"
#include "platform/file_publish.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv {
namespace {

// Builds one download attempt; a null port skips the assignment so the field keeps its default,
// which the row-3 open-failed case expects to see as port="".
DownloadRecord attempt(int row, const char* port, DownloadResult result, FailureCode code = FailureCode::None,
                       std::int64_t bytes = 0) {
    DownloadRecord r;
    r.row = row;
    if (port != nullptr) r.port = port;
    r.result = result;
    r.failureCode = code;
    r.bytesSent = bytes;
    return r;
}

// The lines of `text` that begin with `prefix`.
std::string linesStarting(const std::string& text, const std::string& prefix) {
    // Collects the matching lines, each ended by '\n', even when the text's last line has none.
    std::string found;
    for (std::size_t at = 0; at < text.size();) {
        // On the last, unterminated line find gives npos, and substr with npos - at takes the rest
        // of the text.
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        // rfind with start 0 can only match at position 0, so this is a starts-with test.
        if (line.rfind(prefix, 0) == 0) found += line + "\n";
        // Without a further newline the cursor jumps to the end, which stops the loop.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return found;
}

// The expected text shows the key is row and port together: row 2 appears once under COM4 and once
// under COM9, and every pair gets all four result lines, zeros included, ordered by row, then
// port, then success, failed, timeout, stopped.
TEST(StationMetrics, CountsEveryRecordByRowPortResultAndCode) {
    AttemptTally tally;
    tally.add(attempt(1, "COM3", DownloadResult::Success, FailureCode::None, 65536));
    tally.add(attempt(1, "COM3", DownloadResult::Success, FailureCode::None, 65536));
    tally.add(attempt(1, "COM3", DownloadResult::Failed, FailureCode::Crc, 2048));
    tally.add(attempt(2, "COM4", DownloadResult::Timeout, FailureCode::Timeout, 1024));
    tally.add(attempt(2, "COM9", DownloadResult::Stopped, FailureCode::Stopped));  // its USB port came back as COM9
    tally.add(attempt(3, nullptr, DownloadResult::Failed, FailureCode::OpenFailed));
    MetricsScene scene;
    scene.station = "line3";
    const std::string text = metricsText(tally, scene);

    // A prefix without '{' still leaves out the HELP and TYPE lines, since those begin with '#'.
    EXPECT_EQ(linesStarting(text, "quorvel_attempts_total"),
              "quorvel_attempts_total{station=\"line3\",row=\"1\",port=\"COM3\",result=\"success\"} 2\n"
              "quorvel_attempts_total{station=\"line3\",row=\"1\",port=\"COM3\",result=\"failed\"} 1\n"
              "quorvel_attempts_total{station=\"line3\",row=\"1\",port=\"COM3\",result=\"timeout\"} 0\n"
              "quorvel_attempts_total{station=\"line3\",row=\"1\",port=\"COM3\",result=\"stopped\"} 0\n"
              "quorvel_attempts_total{station=\"line3\",row=\"2\",port=\"COM4\",result=\"success\"} 0\n"
              "quorvel_attempts_total{station=\"line3\",row=\"2\",port=\"COM4\",result=\"failed\"} 0\n"
              "quorvel_attempts_total{station=\"line3\",row=\"2\",port=\"COM4\",result=\"timeout\"} 1\n"
              "quorvel_attempts_total{station=\"line3\",row=\"2\",port=\"COM4\",result=\"stopped\"} 0\n"
              "quorvel_attempts_total{station=\"line3\",row=\"2\",port=\"COM9\",result=\"success\"} 0\n"
              "quorvel_attempts_total{station=\"line3\",row=\"2\",port=\"COM9\",result=\"failed\"} 0\n"
              "quorvel_attempts_total{station=\"line3\",row=\"2\",port=\"COM9\",result=\"timeout\"} 0\n"
              "quorvel_attempts_total{station=\"line3\",row=\"2\",port=\"COM9\",result=\"stopped\"} 1\n"
              "quorvel_attempts_total{station=\"line3\",row=\"3\",port=\"\",result=\"success\"} 0\n"
              "quorvel_attempts_total{station=\"line3\",row=\"3\",port=\"\",result=\"failed\"} 1\n"
              "quorvel_attempts_total{station=\"line3\",row=\"3\",port=\"\",result=\"timeout\"} 0\n"
              "quorvel_attempts_total{station=\"line3\",row=\"3\",port=\"\",result=\"stopped\"} 0\n");
    // Every code is there from the start, so an increase is seen from the
    // first failure on.
    const std::string failures = linesStarting(text, "quorvel_failures_total{");
    // linesStarting puts one '\n' after each line it keeps, so counting newlines counts
    // failure_code samples.
    EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 15);
    EXPECT_NE(failures.find("{station=\"line3\",failure_code=\"crc\"} 1\n"), std::string::npos);
    EXPECT_NE(failures.find("{station=\"line3\",failure_code=\"timeout\"} 1\n"), std::string::npos);
    EXPECT_NE(failures.find("{station=\"line3\",failure_code=\"open_failed\"} 1\n"), std::string::npos);
    // verify had no attempt yet is still printed, with 0.
    EXPECT_NE(failures.find("{station=\"line3\",failure_code=\"verify\"} 0\n"), std::string::npos);
    // Only the bytes of each record are summed, whatever its result: 65536 + 65536 + 2048 + 1024 =
    // 134144, with the stopped and open-failed attempts adding 0.
    EXPECT_EQ(linesStarting(text, "quorvel_sent_bytes_total{"), "quorvel_sent_bytes_total{station=\"line3\"} 134144\n");
}

TEST(StationMetrics, RowsPhasesAndInfoWithoutChipsOrTimes) {
    AttemptTally tally;
    DownloadRecord chip = attempt(1, "COM3", DownloadResult::Success);
    chip.csn = "0123456789ab";
    chip.startedUnixMs = 1'700'000'000'000;
    chip.endedUnixMs = 1'700'000'001'000;
    tally.add(chip);
    MetricsScene scene;
    scene.station = "line3";
    scene.host = "st-07";
    scene.toolVersion = "2.4.18";
    scene.imageSha256 = "ab12";
    // The lot value carries a quote and a backslash to test escaping; work-order and work.order
    // both become label_work_order, so the second is dropped; 1st is kept as label_1st.
    scene.labels = {{"lot", "A\"17\\x"}, {"work-order", "WO\n118"}, {"work.order", "dropped"}, {"1st", "y"}};
    // Entry i is the count for row i + 1, as the expected lines show.
    scene.failuresInARow = {0, 4, 1};
    // The three entries are, in order, the waiting, downloading and idle counts.
    scene.phases = {2, 1, 0};
    const std::string text = metricsText(tally, scene);

    EXPECT_EQ(linesStarting(text, "quorvel_row_consecutive_failures{"),
              "quorvel_row_consecutive_failures{station=\"line3\",row=\"1\"} 0\n"
              "quorvel_row_consecutive_failures{station=\"line3\",row=\"2\"} 4\n"
              "quorvel_row_consecutive_failures{station=\"line3\",row=\"3\"} 1\n");
    EXPECT_EQ(linesStarting(text, "quorvel_channels{"),
              "quorvel_channels{station=\"line3\",phase=\"waiting\"} 2\n"
              "quorvel_channels{station=\"line3\",phase=\"downloading\"} 1\n"
              "quorvel_channels{station=\"line3\",phase=\"idle\"} 0\n");
    // Label names hold no '-' or '.'; values are quoted; a name met twice
    // keeps its first value.
    EXPECT_EQ(linesStarting(text, "quorvel_station_info{"),
              "quorvel_station_info{station=\"line3\",host=\"st-07\",version=\"2.4.18\",image_sha256=\"ab12\","
              "label_lot=\"A\\\"17\\\\x\",label_work_order=\"WO\\n118\",label_1st=\"y\"} 1\n");
    // The chip's serial and its start and end times, which both begin with 1700000, must appear
    // nowhere in the text.
    EXPECT_EQ(text.find("0123456789ab"), std::string::npos);
    EXPECT_EQ(text.find("1700000"), std::string::npos);
    // Each family is introduced once, before its samples.
    for (const char* family : {"quorvel_attempts_total", "quorvel_failures_total", "quorvel_sent_bytes_total",
                               "quorvel_row_consecutive_failures", "quorvel_channels", "quorvel_station_info"}) {
        SCOPED_TRACE(family);
        const std::string type = std::string("# TYPE ") + family + " ";
        ASSERT_NE(text.find(type), std::string::npos);
        // find and rfind agree only when the TYPE line occurs exactly once.
        EXPECT_EQ(text.find(type), text.rfind(type));
        EXPECT_LT(text.find(std::string("# HELP ") + family + " "), text.find(type));
        // "\n" + family + "{" finds the family's first sample line, which must come after its TYPE
        // line.
        EXPECT_LT(text.find(type), text.find(std::string("\n") + family + "{"));
    }
}

// A relative path is joined to the given base directory, absolute and empty paths are kept; the
// station name is the file name without ".prom", but only when something comes before that suffix:
// figures.txt and .prom stay as they are.
TEST(StationMetrics, PathAndStationName) {
    const struct {
        const char* configured;
        const char* path;
        const char* station;
    } cases[] = {
        {"", "", ""},
        {"/var/lib/prometheus/node-exporter/quorvel-line3.prom", "/var/lib/prometheus/node-exporter/quorvel-line3.prom",
         "quorvel-line3"},
        {"metrics/line4.prom", "/srv/st/metrics/line4.prom", "line4"},
        {"figures.txt", "/srv/st/figures.txt", "figures.txt"},
        {".prom", "/srv/st/.prom", ".prom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(metricsPathFor(c.configured, "/srv/st/"), c.path);
        // metricsStationName is tried only for the cases that have a path.
        if (*c.path != '\0') {
            // A lot label does not name the station, so the file name decides.
            EXPECT_EQ(metricsStationName(c.path, {{"lot", "A17"}}), c.station);
        }
    }
    // The station's own name wins where it has one, as in the records' queries.
    EXPECT_EQ(metricsStationName("/m/quorvel-3.prom", {{"lot", "A17"}, {"station", "line3"}}), "line3");
    // An empty station label is passed over for the file name.
    EXPECT_EQ(metricsStationName("/m/quorvel-3.prom", {{"station", ""}}), "quorvel-3");
}

// publishFile returns an empty string on success and a reason otherwise.
TEST(PublishFile, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const std::string path = dir.file("quorvel-line3.prom");
    ASSERT_EQ(publishFile(path, "first\n"), "");
    const auto mode = std::filesystem::status(path).permissions();
    ASSERT_EQ(publishFile(path, "second, longer\n"), "");
    EXPECT_EQ(test::readFile(path), "second, longer\n");
    // The replaced file keeps the permissions the first one got.
    EXPECT_EQ(std::filesystem::status(path).permissions(), mode);
    // Only the published file is in the directory, so no temporary file was left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // A directory that is gone: the reason names the file, nothing is left.
    const std::string failure = publishFile(dir.file("gone/quorvel.prom"), "x\n");
    // The reason must start with "cannot write " and the full path, followed by ": ".
    EXPECT_EQ(failure.rfind("cannot write " + dir.file("gone/quorvel.prom") + ": ", 0), 0u) << failure;
    // A target that cannot be replaced: the temporary file is taken back.
    std::filesystem::create_directory(dir.file("busy.prom"));
    std::filesystem::create_directory(dir.file("busy.prom/x"));
    EXPECT_NE(publishFile(dir.file("busy.prom"), "x\n").find("cannot replace"), std::string::npos);
    // Two entries, the first published file and busy.prom: the temporary file is gone, and the
    // missing gone directory was not created either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

}  // namespace
}  // namespace qv
