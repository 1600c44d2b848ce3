// The tool killed (SIGKILL) at random moments while it saves its settings
// and while a first start creates them: the file is always whole, the two
// counters never part, and temporary files left by a kill go at the next
// start. QV_KILL_ROUNDS sets the number of kills, QV_KILL_SEED the moments.
#include "station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::Station;
using test::ToolDir;
using test::ToolProcess;

int rounds(int usual) {
    const char* text = std::getenv("QV_KILL_ROUNDS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : usual;
}

std::mt19937 randomMoments() {
    const char* text = std::getenv("QV_KILL_SEED");
    const unsigned seed =
        text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
    std::printf("kill moments from seed %u (QV_KILL_SEED)\n", seed);
    return std::mt19937(seed);
}

// Window mode saves when a signal ends it; a command-line run when its last
// channel has ended.
enum class Mode { Window, CommandLine };

class KillDuringSave : public ::testing::TestWithParam<Mode> {};

TEST_P(KillDuringSave, TheCountersNeverPartAndTheFileIsWhole) {
    Station station(2, 1000, 1000);
    const std::string ini = station.dir.iniPath();
    const std::vector<std::string> arguments =
        GetParam() == Mode::Window ? std::vector<std::string>{}
                                   : std::vector<std::string>{"-port", "COM3", "COM4", "-f", station.image()};
    std::mt19937 random = randomMoments();
    // The save takes a few milliseconds after the last success (and the
    // signal): the kills fall before, inside and after it.
    std::uniform_int_distribution<int> killAfterUs(0, 8'000);
    int oldKept = 0, newSaved = 0;
    std::set<std::string> tempsLeft;
    const int n = rounds(20);
    for (int round = 0; round < n; ++round) {
        const std::string before = test::readFile(ini);
        const std::vector<std::string> stale = station.dir.tempFiles();
        tempsLeft.insert(stale.begin(), stale.end());

        ToolProcess tool(station.dir, arguments);
        ASSERT_TRUE(station.waitForEveryChipOrTheEnd(60s)) << "round " << round << "\n" << station.dir.log();
        // Loading the settings removed what an earlier kill left.
        for (const std::string& name : stale) {
            EXPECT_FALSE(std::filesystem::exists(station.dir.file(name))) << "round " << round << ": " << name;
        }

        tool.signal(SIGTERM);  // a command-line run is ending by itself already
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs(random)));
        tool.signal(SIGKILL);
        ASSERT_TRUE(tool.waitFor(30s));

        const std::string saved = test::readFile(ini);
        if (!test::keptOrSavedTogether(before, saved, station.successes(), station.identities())) {
            ADD_FAILURE() << "round " << round << ": neither the old file nor the counters of this run ("
                          << station.successes() << " successes of " << station.identities()
                          << " chips) saved together:\n"
                          << saved;
            break;
        }
        ++(saved == before ? oldKept : newSaved);
    }
    std::printf(
        "%d kills during saves: %d kept the old file, %d had saved the new one, %d temporary files "
        "left by kills and removed at the next start\n",
        n, oldKept, newSaved, static_cast<int>(tempsLeft.size()));
}

INSTANTIATE_TEST_SUITE_P(Modes, KillDuringSave, ::testing::Values(Mode::Window, Mode::CommandLine),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param == Mode::Window ? "Window" : "CommandLine");
                         });

const std::string kFirstStartFile =
    "[MainConfig Setting]\n"
    "filePath=\n"
    "batchSize=4\n"
    "timeOutMs=5000\n"
    "allowChooseFile=1\n"
    "signAppFileName=\n"
    "downloadsGapTimeSecond=1\n"
    "jitterBuffer=0\n"
    "baud_is_2m=0\n"
    "debug=0\n"
    "successCount=0\n"
    "totalCount=0\n"
    "enableCOM=\n";

TEST(KillDuringFirstStart, TheFileIsMissingOrWhole) {
    ToolDir dir;
    const std::string ini = dir.iniPath();
    // The longest of three starts to the file.
    std::chrono::microseconds toFile{};
    for (int start = 0; start < 3; ++start) {
        std::filesystem::remove(ini);
        const auto started = std::chrono::steady_clock::now();
        ToolProcess tool(dir);
        ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(ini); }, 60s));
        toFile = std::max(
            toFile, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
        ASSERT_EQ(test::readFile(ini), kFirstStartFile);
        tool.signal(SIGTERM);
        ASSERT_TRUE(tool.waitFor(30s));
    }

    std::mt19937 random = randomMoments();
    std::uniform_int_distribution<long> killAfterUs(0, toFile.count() * 3 / 2);
    int missing = 0, whole = 0;
    std::set<std::string> tempsLeft;
    const int n = rounds(30);
    for (int round = 0; round < n; ++round) {
        std::filesystem::remove(ini);
        ToolProcess tool(dir);
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs(random)));
        tool.signal(SIGKILL);
        ASSERT_TRUE(tool.waitFor(30s));
        for (const std::string& name : dir.tempFiles()) tempsLeft.insert(name);
        if (!std::filesystem::exists(ini)) {
            ++missing;
        } else if (test::readFile(ini) == kFirstStartFile) {
            ++whole;
        } else {
            ADD_FAILURE() << "round " << round << ": a part of the file:\n" << test::readFile(ini);
            break;
        }
    }
    std::printf(
        "%d kills during first starts: %d before the file, %d with the file whole, %d temporary "
        "files left\n",
        n, missing, whole, static_cast<int>(tempsLeft.size()));

    // The next start removes what the kills left.
    ToolProcess tool(dir);
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(ini); }, 60s));
    ASSERT_TRUE(test::waitUntil([&] { return dir.tempFiles().empty(); }, 10s));
    tool.signal(SIGTERM);
    ASSERT_TRUE(tool.waitFor(30s));
}

}  // namespace
}  // namespace qv
