// A headless station whose disk fills up, twice, while it downloads chip
// after chip, and a third time before it is stopped: no record is torn or
// glued to the next, every record reaches the file once space returns (those
// still kept at the end go to standard error), the counters, saved on the
// full disk, agree with the records, and the download log says each time it
// stopped and resumed.
#include "station_process.h"
#include "support/small_filesystem.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

namespace qv {
namespace {

using namespace test;
using Json = nlohmann::json;

std::size_t fileSize(const std::string& path) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    return ignored ? 0 : static_cast<std::size_t>(size);
}

// Every line of the records file is one whole record.
void expectWholeRecords(const std::string& text, const std::string& when) {
    ASSERT_TRUE(text.empty() || text.back() == '\n') << when << ": a part line at the end";
    for (const std::string& line : linesOf(text)) {
        EXPECT_TRUE(Json::accept(line)) << when << ": " << line.substr(0, 120);
    }
}

long counter(const std::string& ini, const std::string& key) {
    const auto at = ini.find("\n" + key + "=");
    return at == std::string::npos ? -1 : std::atol(ini.c_str() + at + key.size() + 2);
}

TEST(FullDisk, NoRecordIsTornOrLostAndTheLogSaysEachStopAndResume) {
    SmallFilesystem disk(16);
    const std::string station = disk.file("station");
    const std::string image = disk.file("fw.bin");
    writeFile(image, std::string(3000, '\x42'));
    ::chmod(image.c_str(), 0644);
    SimulatedStation chips(station, 4);
    const std::string ini = station + "/QVZurazUvirer.ini";
    writeFile(ini, "[MainConfig Setting]\ntimeOutMs=2000\ndownloadsGapTimeSecond=0\n");
    giveToUser(ini);
    const std::string records = station + "/log/records.jsonl";

    std::vector<std::string> arguments{QV_BIN_DIR "/quorvel_batch_download_tool", "-port"};
    arguments.insert(arguments.end(), chips.ports().begin(), chips.ports().end());
    arguments.insert(arguments.end(), {"-f", image, "-continuous"});
    TempDir outputs;
    Process tool(arguments, {"QV_STATION_DIR=" + station}, outputs.file("out"), outputs.file("err"));
    ASSERT_TRUE(waitUntil([&] { return linesOf(readFile(records)).size() >= 20; }, 60s))
        << readFile(outputs.file("err"));

    for (int fill = 0; fill < 2; ++fill) {
        disk.fill(tool.pid(), fileSize(records) + 3000);
        std::this_thread::sleep_for(4s);
        ASSERT_TRUE(tool.running()) << readFile(outputs.file("err"));
        expectWholeRecords(readFile(records), "while the disk is full");
        disk.makeRoom();
        std::this_thread::sleep_for(3s);
    }
    // The kept records are written with the next one, or by the retry.
    std::this_thread::sleep_for(10s);
    const std::size_t writtenWithRoom = linesOf(readFile(records)).size();
    disk.fill(tool.pid(), fileSize(records) + 3000);
    std::this_thread::sleep_for(3s);
    tool.signal(SIGTERM);
    ASSERT_EQ(tool.wait(60s), 0) << readFile(outputs.file("err"));
    disk.makeRoom();

    const std::string text = readFile(records);
    expectWholeRecords(text, "at the end");
    std::vector<std::string> lines = linesOf(text);
    EXPECT_GE(lines.size(), writtenWithRoom);
    const std::string err = readFile(outputs.file("err"));
    for (const std::string& line : linesOf(err)) {
        if (line.rfind("{", 0) == 0) lines.push_back(line);  // kept to the end
    }
    int successes = 0;
    std::set<std::string> ids;
    for (const std::string& line : lines) {
        const Json r = Json::parse(line);
        successes += r["result"] == "success" ? 1 : 0;
        EXPECT_TRUE(ids.insert(r["id"].get<std::string>()).second) << "recorded twice: " << line.substr(0, 120);
    }
    const std::string settings = readFile(ini);
    EXPECT_EQ(counter(settings, "successCount"), successes) << settings;
    EXPECT_EQ(counter(settings, "totalCount"), static_cast<long>(lines.size())) << settings;

    EXPECT_EQ(countOf(err, "records are kept in memory"), 3) << err;
    EXPECT_EQ(countOf(err, "record(s) kept meanwhile are written"), 2) << err;
    std::string log;
    for (const char* name : {"/log/download.log.1", "/log/download.log"}) log += readFile(station + name);
    EXPECT_GE(countOf(log, "download log stopped: "), 2);
    EXPECT_GE(countOf(log, "download log resumed, "), 2);
}

}  // namespace
}  // namespace qv
