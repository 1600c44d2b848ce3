// The logs a station keeps for months: whole lines only, also on a full
// disk, which the log itself reports once it takes lines again; rolling at
// the size cap and at each start; reopening after a rotator moved the file.
#include "log/line_log.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

namespace qv {
namespace {

using test::linesOf;

LineLog makeLog() {
    return LineLog(
        "file log\n", [] { return std::string("[stop]"); },
        [](const std::string& since, int, std::uint64_t lost) {
            return since + "stopped\n[now]resumed, " + std::to_string(lost) + " lost\n";
        });
}

std::string numberedLine(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "line %05d %s\n", n, std::string(30, 'x').c_str());
    return text;
}

TEST(LineLog, AFullDiskLeavesNoPartLineAndEachStopAndResumeIsSaid) {
    test::SmallFilesystem disk(1);
    const std::string path = disk.file("download.log");
    LineLog log = makeLog();
    ASSERT_EQ(log.open(path), 0);
    int n = 0;
    for (int round = 0; round < 2; ++round) {
        disk.fill(0, std::filesystem::file_size(path) + 500);
        std::vector<LineLog::Outcome> outcomes;
        for (int i = 0; i < 200; ++i) outcomes.push_back(log.write(numberedLine(n++)));
        ASSERT_EQ(std::count(outcomes.begin(), outcomes.end(), LineLog::Outcome::Stopped), 1) << round;
        const std::string full = test::readFile(path);
        EXPECT_EQ(full.back(), '\n') << "a part line was left, round " << round;
        disk.makeRoom();
        EXPECT_EQ(log.write(numberedLine(n++)), LineLog::Outcome::Resumed);
        EXPECT_EQ(log.write(numberedLine(n++)), LineLog::Outcome::Written);
    }
    const std::vector<std::string> lines = linesOf(test::readFile(path));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[stop]stopped"), 2);
    int resumed = 0;
    for (const std::string& line : lines) {
        if (line.rfind("[now]resumed, ", 0) == 0) {
            ++resumed;
            EXPECT_NE(line, "[now]resumed, 0 lost");
        } else if (line != "[stop]stopped" && line != "file log") {
            EXPECT_EQ(line.size() + 1, numberedLine(0).size()) << line;
        }
    }
    EXPECT_EQ(resumed, 2);
}

TEST(LineLog, TheCapRollsTheFileAtALineBoundaryAndKeepsTheNewestFiles) {
    test::TempDir dir;
    const std::string path = dir.file("serial.log");
    LineLog log = makeLog();
    log.setLimits({1000, 2});
    ASSERT_EQ(log.open(path), 0);
    constexpr int kLines = 120;  // 48 bytes each: several files' worth
    for (int n = 0; n < kLines; ++n) ASSERT_EQ(log.write(numberedLine(n)), LineLog::Outcome::Written);

    EXPECT_FALSE(std::filesystem::exists(path + ".3"));
    std::vector<std::string> kept;
    for (const std::string& name : {path + ".2", path + ".1", path}) {
        const std::string text = test::readFile(name);
        EXPECT_LE(text.size(), 1000u) << name;
        const std::vector<std::string> lines = linesOf(text);
        ASSERT_FALSE(lines.empty()) << name;
        EXPECT_EQ(lines.front(), "file log") << name;
        kept.insert(kept.end(), lines.begin() + 1, lines.end());
    }
    // The newest lines, in order, each once.
    ASSERT_FALSE(kept.empty());
    const int first = kLines - static_cast<int>(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i] + "\n", numberedLine(first + static_cast<int>(i)));
    }
}

TEST(LineLog, EachStartKeepsTheLastSessionsFilesAndAMovedFileIsFollowedByANewOne) {
    test::TempDir dir;
    const std::string path = dir.file("download.log");
    for (int session = 0; session < 3; ++session) {
        LineLog log = makeLog();
        log.setLimits({0, 4});
        ASSERT_EQ(log.open(path), 0);
        log.write("session " + std::to_string(session) + "\n");
    }
    EXPECT_EQ(test::readFile(path), "file log\nsession 2\n");
    EXPECT_EQ(test::readFile(path + ".1"), "file log\nsession 1\n");
    EXPECT_EQ(test::readFile(path + ".2"), "file log\nsession 0\n");

    // A rotator moves the file away, then asks for a reopen.
    LineLog log = makeLog();
    ASSERT_EQ(log.open(path), 0);
    log.write("before\n");
    std::filesystem::rename(path, dir.file("moved.log"));
    log.write("between\n");  // still the moved file until the reopen
    ASSERT_EQ(log.reopen(), 0);
    log.write("after\n");
    EXPECT_EQ(test::readFile(dir.file("moved.log")), "file log\nbefore\nbetween\n");
    EXPECT_EQ(test::readFile(path), "file log\nafter\n");
    // A reopen of a file that is still there appends to it.
    ASSERT_EQ(log.reopen(), 0);
    log.write("again\n");
    EXPECT_EQ(test::readFile(path), "file log\nafter\nagain\n");
}

}  // namespace
}  // namespace qv
