// A headless station's metrics file, in real time against simulated chips
// and as an ordinary user: put out while the station runs, whole at every
// look, and at the end saying what the records say.
#include "station_process.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

namespace qv {
namespace {

using namespace test;
using Json = nlohmann::json;

// "row result" -> count, from the samples of quorvel_attempts_total.
std::map<std::string, long> scrapedAttempts(const std::string& text) {
    std::map<std::string, long> counts;
    for (const std::string& line : linesOf(text)) {
        if (line.rfind("quorvel_attempts_total{", 0) != 0) continue;
        const auto field = [&](const std::string& name) {
            const auto at = line.find(name + "=\"") + name.size() + 2;
            return line.substr(at, line.find('"', at) - at);
        };
        const long value = std::atol(line.c_str() + line.rfind(' ') + 1);
        if (value > 0) counts[field("row") + " " + field("result")] += value;
    }
    return counts;
}

long sample(const std::string& text, const std::string& series) {
    const auto at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + series.size() + 2);
}

TEST(MetricsFile, PutOutWhileTheStationRunsAndAgreeingWithTheRecordsAtTheEnd) {
    TempDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    const std::string station = scratch.file("station");
    const std::string image = scratch.file("fw.bin");
    writeFile(image, std::string(8000, '\x42'));
    ::chmod(image.c_str(), 0644);
    // The second chip fails every attempt at its second data packet.
    SimulatedStation chips(station, 3, {"--csn-step", "1", "--fault", "chip=1,at=step4#2,crc,always"});
    ::mkdir((station + "/metrics").c_str(), 0755);
    giveToUser(station + "/metrics");
    const std::string ini = station + "/QVZurazUvirer.ini";
    // The INI key, relative to the station directory.
    writeFile(ini,
              "[MainConfig Setting]\ndownloadsGapTimeSecond=0\nmetricsFile=metrics/quorvel-7.prom\n"
              "recordLabels=station=st1\n");
    giveToUser(ini);
    const std::string metrics = station + "/metrics/quorvel-7.prom";
    std::vector<std::string> arguments{QV_BIN_DIR "/quorvel_batch_download_tool", "-port"};
    arguments.insert(arguments.end(), chips.ports().begin(), chips.ports().end());
    arguments.insert(arguments.end(), {"-f", image, "-continuous"});

    Process tool(arguments, {"QV_STATION_DIR=" + station}, scratch.file("out"), scratch.file("err"));
    // Put out within the upkeep period, by the station's user, readable by
    // a scraper of another user; every look finds it whole.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(metrics); }, 12s)) << readFile(scratch.file("err"));
    const std::string running = readFile(metrics);
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(running.back(), '\n');
    EXPECT_EQ(sample(running, "quorvel_channels{station=\"st1\",phase=\"idle\"}"), 0) << running;
    EXPECT_EQ(sample(running, "quorvel_channels{station=\"st1\",phase=\"waiting\"}") +
                  sample(running, "quorvel_channels{station=\"st1\",phase=\"downloading\"}"),
              3)
        << running;
    EXPECT_GE(sample(running, "quorvel_row_consecutive_failures{station=\"st1\",row=\"2\"}"), 3) << running;
    struct stat st {};
    ASSERT_EQ(::stat(metrics.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0044, 0044u);
    if (runsAsRoot()) {
        EXPECT_EQ(st.st_uid, kNobody);
    }
    EXPECT_NE(running.find("label_station=\"st1\""), std::string::npos) << running;

    std::this_thread::sleep_for(2s);
    tool.signal(SIGTERM);
    ASSERT_EQ(tool.wait(20s), 0) << readFile(scratch.file("err"));

    // At the end: every record counted, by row and result, and nothing else.
    std::map<std::string, long> fromRecords;
    long bytes = 0;
    for (const std::string& line : linesOf(readFile(station + "/log/records.jsonl"))) {
        const Json record = Json::parse(line);
        ++fromRecords[std::to_string(record["row"].get<int>()) + " " + record["result"].get<std::string>()];
        bytes += record["bytes_sent"].get<long>();
    }
    const std::string last = readFile(metrics);
    EXPECT_EQ(scrapedAttempts(last), fromRecords) << last;
    EXPECT_GT(fromRecords["1 success"], 0);
    EXPECT_GT(fromRecords["2 failed"], 0);
    EXPECT_EQ(sample(last, "quorvel_sent_bytes_total{station=\"st1\"}"), bytes);
    EXPECT_EQ(sample(last, "quorvel_channels{station=\"st1\",phase=\"idle\"}"), 3) << last;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(station + "/metrics"), {}), 1)
        << "a temporary file was left beside the metrics file";
}

}  // namespace
}  // namespace qv
