// A headless station: the tool itself, started with -continuous against four
// simulated chips that come back as the next chip after each download, then
// stopped with SIGTERM. In real time.
#include "bench/child_process.h"
#include "sim/chip_sim.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace qv {
namespace {

using test::linesOf;

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(StationRun, DownloadsChipAfterChipUntilSigtermThenSavesCountersAndEndsWithZero) {
    test::TempDir dir;
    const std::string tool = dir.file("quorvel_batch_download_tool");
    std::filesystem::copy_file(std::string(QV_BIN_DIR) + "/quorvel_batch_download_tool", tool);
    test::writeFile(dir.file("fw.bin"), std::string(3000, '\x42'));
    test::writeFile(dir.file("QVZurazUvirer.ini"),
                    "[MainConfig Setting]\ntimeOutMs=2000\ndownloadsGapTimeSecond=0\nsuccessCount=7\n");

    sim::SimOptions options;
    options.programDir = dir.path();
    options.firstCom = 3;
    sim::ChipSim sim(options);
    constexpr int kChips = 4;
    for (int i = 0; i < kChips; ++i) {
        sim::ChipConfig chip;
        chip.usb = sim::UsbIdentity::None;
        chip.afterDownload = sim::AfterDownload::AwaitSync;  // the next chip, CSN + 1
        sim.addChip(chip);
    }
    sim.start();

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid =
        bench::spawnChild({tool, "-port", "COM3", "COM4", "COM5", "COM6", "-f", dir.file("fw.bin"), "-continuous"}, "",
                          dir.file("out.txt"), dir.file("err.txt"));
    bool enough = true;
    for (int chip = 0; chip < kChips; ++chip) {
        enough = sim.waitForDownloads(chip, 10, 120s) && enough;
    }
    ::kill(pid, SIGTERM);
    const bench::ChildResult result = bench::waitChild(pid, started, 300s, false);
    ASSERT_TRUE(enough) << test::readFile(dir.file("out.txt"));
    EXPECT_EQ(result.exitStatus, 0) << test::readFile(dir.file("err.txt"));

    int completed = 0, identities = 0;
    std::set<std::string> completedCsns;
    for (int chip = 0; chip < kChips; ++chip) {
        for (const sim::DownloadRecord& d : sim.downloads(chip)) {
            ++identities;
            if (d.outcome == sim::DownloadOutcome::Completed) {
                ++completed;
                completedCsns.insert(d.csn);
            }
        }
    }
    std::map<std::string, int> recordsPerCsn;
    int successes = 0;
    const std::vector<std::string> records = linesOf(test::readFile(dir.file("log/records.jsonl")));
    for (const std::string& line : records) {
        const Json r = Json::parse(line);
        ASSERT_FALSE(r["csn"].is_null()) << line;  // a station records chips, not waiting
        ++recordsPerCsn[r["csn"]];
        if (r["result"] == "success") {
            ++successes;
            EXPECT_EQ(completedCsns.count(r["csn"]), 1u) << line;
        } else {
            EXPECT_EQ(r["result"], "stopped") << line;  // only a chip cut short by SIGTERM
        }
    }
    // One record per download: each chip has one, the chips the tool saw
    // finish as successes; those cut short by SIGTERM (the chip may have
    // sent its last reply already) as stopped.
    EXPECT_GE(completed, 4 * 10);
    for (const auto& [csn, count] : recordsPerCsn) EXPECT_EQ(count, 1) << csn;
    for (const std::string& csn : completedCsns) EXPECT_EQ(recordsPerCsn.count(csn), 1u) << csn;
    EXPECT_GE(successes, completed - kChips);
    EXPECT_LE(static_cast<int>(records.size()), identities);

    // The counters are saved as the window saves them.
    const std::string ini = test::readFile(dir.file("QVZurazUvirer.ini"));
    EXPECT_NE(ini.find("successCount=" + std::to_string(7 + successes)), std::string::npos) << ini;

    // One line per chip, then the station's figures.
    const std::string out = test::readFile(dir.file("out.txt"));
    const std::vector<std::string> lines = linesOf(out);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("CSN ") != std::string::npos; }),
              static_cast<long>(records.size()))
        << out;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("station: ", 0), 0u) << out;
    EXPECT_NE(lines.back().find(" " + std::to_string(successes) + " "), std::string::npos) << out;
}

}  // namespace
}  // namespace qv
