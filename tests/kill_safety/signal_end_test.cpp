// Window mode asked to end by a signal: it saves what it counted, as closing
// the window does, and ends, even with a message box open.
#include "station.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::Station;
using test::ToolProcess;

class SignalEndTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalEndTest, WindowModeSavesTheCountersAndEnds) {
    Station station(2, 40, 41);
    const std::string before = test::readFile(station.dir.iniPath());
    ToolProcess tool(station.dir);
    ASSERT_TRUE(station.waitForEveryChip(60s)) << station.dir.log();

    tool.signal(GetParam());
    ASSERT_TRUE(tool.waitFor(30s)) << "still running after " << ::strsignal(GetParam());
    EXPECT_TRUE(tool.exitedWith(0)) << tool.howItEnded();
    EXPECT_NE(station.dir.log().find("sys exit by interrupt!}"), std::string::npos);
    // Every success counted (a chip that failed on the way may have added an
    // attempt), in the same file otherwise.
    const std::string saved = test::readFile(station.dir.iniPath());
    EXPECT_NE(saved, before);
    EXPECT_TRUE(test::keptOrSavedTogether(before, saved, station.successes(), station.identities()))
        << station.successes() << " successes of " << station.identities() << " chips:\n"
        << saved;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalEndTest, ::testing::Values(SIGTERM, SIGHUP, SIGINT), [](const ::testing::TestParamInfo<int>& info) {
        return std::string(info.param == SIGTERM ? "SIGTERM" : info.param == SIGHUP ? "SIGHUP" : "SIGINT");
    });

TEST(SignalEnd, AnOpenMessageBoxDoesNotHoldTheEnd) {
    test::ToolDir dir;
    // A fixed-image station without its image: start-up shows why in a box.
    test::writeFile(dir.iniPath(), "[MainConfig Setting]\nallowChooseFile=0\nsignAppFileName=\nsuccessCount=7\n");
    ToolProcess tool(dir);
    ASSERT_TRUE(test::waitUntil([&] { return dir.log().find("(not allow choose file)") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(200ms);  // the box is up

    tool.signal(SIGTERM);
    ASSERT_TRUE(tool.waitFor(30s)) << "the box held the end";
    EXPECT_TRUE(tool.exitedWith(0)) << tool.howItEnded();
    EXPECT_NE(dir.log().find("sys exit by interrupt!}"), std::string::npos) << dir.log();
    EXPECT_EQ(getProfileString("MainConfig Setting", "successCount", "", dir.iniPath()), "7");
}

// A setting too long to read is shown in a box before anything else can
// wait; a signal then must not save the counters as 0 of 0, nor anything
// over the value that could not be read.
TEST(SignalEnd, ASettingTooLongToReadWithItsBoxOpenLeavesTheFileAsItWas) {
    test::ToolDir dir;
    test::writeFile(dir.iniPath(),
                    "[MainConfig Setting]\nallowChooseFile=1\nbatchSize=4\nsuccessCount=7\n"
                    "totalCount=9\nenableCOM=" +
                        std::string(5000, 'C') + "\n");
    const std::string before = test::readFile(dir.iniPath());
    ToolProcess tool(dir);
    ASSERT_TRUE(test::waitUntil([&] { return dir.log().find("is longer than 4095 bytes") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(200ms);  // the box is up

    tool.signal(SIGTERM);
    ASSERT_TRUE(tool.waitFor(30s)) << "the box held the end";
    EXPECT_TRUE(tool.exitedWith(0)) << tool.howItEnded();
    EXPECT_EQ(test::readFile(dir.iniPath()), before);
}

}  // namespace
}  // namespace qv
