// What the window keeps up while it runs for months: changed counters saved
// within a minute (the first change at the next upkeep tick, then at most
// once a minute), and SIGUSR1 opening the download log anew. On a virtual
// clock.
#include "app/operator_window.h"
#include "image/checksums.h"
#include "platform/format_text.h"
#include "platform/message_loop.h"
#include "platform/window_messages.h"
#include "support/headless_view.h"
#include "window_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv {
namespace {

long counter(const std::string& ini, const std::string& key) {
    const auto at = ini.find("\n" + key + "=");
    return at == std::string::npos ? -1 : std::atol(ini.c_str() + at + key.size() + 2);
}

class StationUpkeepTest : public ::testing::Test {
protected:
    StationUpkeepTest() {
        dir.writeConfig({{"successCount", "5"}, {"totalCount", "6"}});
        window.initWindowMode();
    }
    // Downloads counted as the batch counts them.
    void count(int successes, int attempts) {
        window.batch.loadCounters(window.batch.successCount() + successes, window.batch.totalCount() + attempts);
        window.countersChanged();
    }
    long savedSuccesses() const { return counter(dir.readConfig(), "successCount"); }

    test::WindowProgramDir dir;
    VirtualClock clock;
    MessageLoop loop{clock};
    HeadlessView view{&loop};
    OperatorWindow window{loop, view};
};

TEST_F(StationUpkeepTest, ChangedCountersAreSavedWithinAMinute) {
    loop.advanceBy(kUpkeepPeriodMs);
    EXPECT_EQ(savedSuccesses(), 5) << "unchanged counters are not written";

    count(1, 1);
    loop.advanceBy(kUpkeepPeriodMs);  // the first change: at the next tick
    EXPECT_EQ(savedSuccesses(), 6);
    EXPECT_EQ(counter(dir.readConfig(), "totalCount"), 7);

    count(2, 3);
    std::uint64_t waited = 0;
    while (savedSuccesses() != 8 && waited < 2 * kCounterSaveMs) {
        loop.advanceBy(1000);
        waited += 1000;
    }
    EXPECT_EQ(savedSuccesses(), 8);
    EXPECT_LE(waited, kCounterSaveMs) << "a change waited longer than a minute";
    EXPECT_GE(waited, kCounterSaveMs - 2 * kUpkeepPeriodMs) << "saved more often than about once a minute";
    EXPECT_EQ(counter(dir.readConfig(), "totalCount"), 10);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

TEST_F(StationUpkeepTest, SigusrOneOpensTheDownloadLogAnew) {
    const std::string log = dir.file("log/download.log");
    std::filesystem::rename(log, dir.file("log/moved.log"));
    loop.post(WM_REOPEN_LOGS);
    loop.runUntilIdle();
    window.logLine("after the reopen");
    EXPECT_NE(test::readFile(log).find("after the reopen"), std::string::npos);
    EXPECT_EQ(test::readFile(dir.file("log/moved.log")).find("after the reopen"), std::string::npos);
    EXPECT_FALSE(window.closed);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The window puts out its metrics file on the upkeep tick, as a station
// does, and once more when it closes, with the records written meanwhile.
TEST(WindowMetricsFile, PutOutOnTheUpkeepTickAndAtTheClose) {
    test::WindowProgramDir dir;
    const std::string image = dir.writeImage();
    dir.writeConfig({{"filePath", image}, {"metricsFile", "quorvel-w.prom"}, {"recordLabels", "lot=A17"}});
    VirtualClock clock;
    MessageLoop loop{clock};
    HeadlessView view{&loop};
    OperatorWindow window{loop, view};
    window.initWindowMode();
    const std::string metrics = dir.file("quorvel-w.prom");

    loop.advanceBy(kUpkeepPeriodMs - 1);
    EXPECT_FALSE(std::filesystem::exists(metrics));
    loop.advanceBy(1);
    const std::string first = test::readFile(metrics);
    std::string digest;
    for (const std::uint8_t byte : sha256OfFile(image)) digest += formatText("%02x", byte);
    EXPECT_NE(first.find("image_sha256=\"" + digest + "\",label_lot=\"A17\"} 1\n"), std::string::npos) << first;
    EXPECT_NE(first.find("quorvel_channels{station=\"quorvel-w\",phase=\"idle\"} 4\n"), std::string::npos) << first;
    EXPECT_NE(first.find("quorvel_row_consecutive_failures{station=\"quorvel-w\",row=\"4\"} 0\n"), std::string::npos)
        << first;
    EXPECT_EQ(first.find("quorvel_attempts_total{"), std::string::npos) << "no attempt yet";

    DownloadRecord failed;
    failed.row = 2;
    failed.port = "COM7";
    failed.csn = "0a0000000001";
    failed.result = DownloadResult::Failed;
    failed.failureCode = FailureCode::Verify;
    window.writeRecord(failed);
    window.onClose();
    const std::string last = test::readFile(metrics);
    EXPECT_NE(last.find("quorvel_attempts_total{station=\"quorvel-w\",row=\"2\",port=\"COM7\",result=\"failed\"} 1\n"),
              std::string::npos)
        << last;
    EXPECT_NE(last.find("quorvel_failures_total{station=\"quorvel-w\",failure_code=\"verify\"} 1\n"), std::string::npos)
        << last;
    EXPECT_NE(last.find("quorvel_row_consecutive_failures{station=\"quorvel-w\",row=\"2\"} 1\n"), std::string::npos)
        << last;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A metrics file that cannot be written is told once, not every tick, and
// told again when it is written once more; the window goes on either way.
TEST(WindowMetricsFile, AFileThatCannotBeWrittenIsToldOnceAndAgainWhenItIsWritten) {
    test::WindowProgramDir dir;
    dir.writeConfig({{"metricsFile", "textfile/quorvel-w.prom"}});
    VirtualClock clock;
    MessageLoop loop{clock};
    HeadlessView view{&loop};
    OperatorWindow window{loop, view};
    window.initWindowMode();
    const auto told = [&](const std::string& what) {
        const std::string log = test::readFile(dir.file("log/download.log"));
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };

    loop.advanceBy(3 * kUpkeepPeriodMs);
    EXPECT_EQ(told("metrics: cannot write " + dir.file("textfile/quorvel-w.prom") + ": "), 1u)
        << test::readFile(dir.file("log/download.log"));
    EXPECT_TRUE(view.messageBoxes.empty());

    std::filesystem::create_directory(dir.file("textfile"));
    loop.advanceBy(2 * kUpkeepPeriodMs);
    EXPECT_EQ(told("metrics: " + dir.file("textfile/quorvel-w.prom") + " is written again"), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir.file("textfile/quorvel-w.prom")));
}

}  // namespace
}  // namespace qv
