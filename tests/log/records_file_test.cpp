// The record line and the records file: every field in its place, nothing
// torn or lost when processes append to one file at once, and a file that
// cannot be written reported once, a file rotated away followed.
#include "config/main_config.h"
#include "log/download_record.h"
#include "log/records_file.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv {
namespace {

using test::linesOf;

using Json = nlohmann::json;

TEST(RecordLine, HoldsEveryFieldInOrderWithUnknownsAsNull) {
    // Fields left unset here (esn, app version, image hash) must come out as JSON null.
    DownloadRecord r;
    r.startedUnixMs = 1709802303045;  // 2024-03-07 09:05:03.045 UTC
    r.endedUnixMs = 1709802304000;
    r.host = "station-7";
    r.row = 2;
    r.port = "COM4";
    r.link = "UART";
    r.csn = "0123456789ab";
    r.chipStage = "debug";
    r.series = "Q8";
    r.image = "/fw/app.bin";
    r.imageKind = "bin";
    // Two extra areas, the second with size 0 and its erase-only flag set; the test later reads
    // them back as address and erase_only.
    r.extraAreas = {{0x01000000, 4096, false}, {0x01008000, 0, true}};
    r.result = DownloadResult::Failed;
    r.failedStep = "data";
    r.failureCode = FailureCode::FlashWrite;
    // Quotes and a newline in the message have to be escaped for the record to stay on one line.
    r.message = "Failed: \"quoted\"\n";
    r.bytesSent = 2048;
    r.packets = 2;
    r.retransmissions = 1;
    r.durationMs = 955;
    r.id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    r.toolVersion = "2.4.18";
    r.labels = {{"lot", "A17"}, {"work_order", "WO-118"}};

    const std::string line = recordJsonLine(r);
    ASSERT_EQ(line.back(), '\n');
    // The only newline is the terminating one, which makes the file one record per line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    const Json j = Json::parse(line);
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they appear in the text, while plain json sorts them,
    // so only the ordered parse can check field order.
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(line);
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "schema",      "id",           "started",    "ended",        "host",        "row",
                        "port",        "link",         "csn",        "esn",          "chip_stage",  "series",
                        "app_version", "image",        "image_kind", "image_sha256", "extra_areas", "result",
                        "failed_step", "failure_code", "message",    "bytes_sent",   "packets",     "retransmissions",
                        "duration_ms", "tool_version", "labels"}));
    // The schema number is written even though the record has no field for it.
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["id"], "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    EXPECT_EQ(j["tool_version"], "2.4.18");
    EXPECT_EQ(j["labels"], Json::parse(R"({"lot":"A17","work_order":"WO-118"})"));
    // Times are written as UTC with milliseconds and a trailing Z.
    EXPECT_EQ(j["started"], "2024-03-07T09:05:03.045Z");
    EXPECT_EQ(j["ended"], "2024-03-07T09:05:04.000Z");
    EXPECT_EQ(j["row"], 2);
    EXPECT_TRUE(j["esn"].is_null());
    EXPECT_TRUE(j["app_version"].is_null());
    EXPECT_TRUE(j["image_sha256"].is_null());
    EXPECT_EQ(j["extra_areas"][0]["address"], 0x01000000);
    EXPECT_EQ(j["extra_areas"][1]["erase_only"], true);
    EXPECT_EQ(j["result"], "failed");
    // The enum values become lower-case snake-case strings.
    EXPECT_EQ(j["failure_code"], "flash_write");
    EXPECT_EQ(j["message"], "Failed: \"quoted\"\n");
    EXPECT_EQ(j["duration_ms"], 955);

    r.result = DownloadResult::Success;
    // With no failed step and FailureCode::None, both fields become null instead of being left
    // out.
    r.failedStep.reset();
    r.failureCode = FailureCode::None;
    const Json ok = Json::parse(recordJsonLine(r));
    EXPECT_EQ(ok["result"], "success");
    EXPECT_TRUE(ok["failure_code"].is_null());
    EXPECT_TRUE(ok["failed_step"].is_null());
}

TEST(RecordLine, IdsAre128RandomBitsInHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = newRecordId();
        // 32 lowercase hex digits carry 128 bits; 1000 ids with no repeat show they differ.
        ASSERT_EQ(id.size(), 32u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(RecordLabels, KeyValueItemsAreTakenAndTheFirstMalformedOneIsNamed) {
    // Each case gives a list, the labels expected from it, and the first malformed item as it is
    // reported.
    const struct {
        std::string list;
        std::vector<RecordLabel> labels;
        std::string malformed;
    } cases[] = {
        {"lot=A17;work_order=WO-118", {{"lot", "A17"}, {"work_order", "WO-118"}}, ""},
        {" lot = A17 ;; operator=Li Wei ;", {{"operator", "Li Wei"}}, "lot = A17"},
        {"lot=A17;lot=A18", {{"lot", "A18"}}, ""},
        {"empty=", {{"empty", ""}}, ""},
        {"=A17;lot", {}, "=A17"},
        {"", {}, ""},
    };
    // In these cases, items are trimmed, empty items between or after semicolons are skipped, and
    // a value may contain a space. " lot = A17 " is refused and reported in trimmed form, while
    // the item after it is still taken. A repeated key keeps its last value, an empty value is
    // allowed, and only the first of several malformed items is named.
    for (const auto& c : cases) {
        std::vector<RecordLabel> labels;
        // The return value is the first malformed item, or an empty string when every item parsed.
        EXPECT_EQ(addRecordLabels(c.list, labels), c.malformed) << c.list;
        EXPECT_EQ(labels, c.labels) << c.list;
    }
    EXPECT_FALSE(parseRecordLabel("lot"));
    EXPECT_FALSE(parseRecordLabel("a b=1"));
    // A key may contain dots, dashes, underscores and digits, but not a space, and an item needs
    // an '='.
    EXPECT_TRUE(parseRecordLabel("line.3-b_x=ok"));
}

TEST(RecordLine, BytesThatAreNotUtf8DoNotLoseTheRecord) {
    DownloadRecord r;
    // Bytes 0xff 0xfe are not valid UTF-8; the record must still parse, with the readable part of
    // the path kept.
    r.image = std::string("/fw/\xff\xfe.bin");
    // Valid multibyte UTF-8 has to pass through unchanged.
    r.message = "失败: 长度错误";
    const Json j = Json::parse(recordJsonLine(r));
    EXPECT_EQ(j["message"], "失败: 长度错误");
    EXPECT_EQ(j["image"].get<std::string>().substr(0, 4), "/fw/");
}

TEST(RecordLine, TimesBeforeAndAfterTheEpochSecond) {
    EXPECT_EQ(isoUtcMs(0), "1970-01-01T00:00:00.000Z");
    // One millisecond before the epoch gives the previous day's last millisecond, so negative
    // values are rounded down, not toward zero.
    EXPECT_EQ(isoUtcMs(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(isoUtcMs(951782400123), "2000-02-29T00:00:00.123Z");
}

// Appends `count` lines, each naming its writer and number; every third is
// longer than a pipe's atomic write.
void appendLines(const std::string& path, int writer, int count) {
    // Each forked writer opens its own RecordsFile on the shared path.
    RecordsFile file;
    file.setPath(path);
    for (int i = 0; i < count; ++i) {
        // Writer 0 pads with 'a' and writer 1 with 'b'; a 6000-byte pad on every third line makes
        // those lines larger than one atomic pipe write.
        Json j{{"writer", writer}, {"n", i}, {"pad", std::string(i % 3 == 0 ? 6000 : 300, 'a' + writer)}};
        // _exit ends the child without running the test framework's exit handlers; status 3 tells
        // the parent an append failed.
        if (!file.append(j.dump() + "\n")) ::_exit(3);
    }
}

TEST(RecordsFile, TwoProcessesAppendingAtFullSpeedLoseAndTearNothing) {
    test::TempDir dir;
    const std::string path = dir.file("records.jsonl");
    constexpr int kLines = 1000;
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child writes and then leaves through _exit, so it never returns into the test
        // runner.
        if (pid == 0) {
            appendLines(path, writer, kLines);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Anything but a normal exit with status 0 means a child failed to append or crashed.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::map<int, std::vector<int>> seen;
    for (const std::string& line : linesOf(test::readFile(path))) {
        Json j;
        // Lines from the two writers mixed together would fail to parse here.
        ASSERT_NO_THROW(j = Json::parse(line)) << line.substr(0, 80);
        const int writer = j["writer"];
        const int n = j["n"];
        // The pad is compared in full, so a single foreign byte inside a line is caught.
        ASSERT_EQ(j["pad"].get<std::string>(), std::string(n % 3 == 0 ? 6000 : 300, 'a' + writer));
        seen[writer].push_back(n);
    }
    for (int writer = 0; writer < 2; ++writer) {
        ASSERT_EQ(seen[writer].size(), static_cast<std::size_t>(kLines)) << writer;
        // Each writer's numbers appear exactly 0..999 in order, which rules out lost, doubled or
        // reordered lines.
        for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[writer][static_cast<std::size_t>(i)], i);
    }
}

TEST(RecordsFile, LinesThatCannotBeWrittenAreKeptAndWrittenInOrderWhenTheFileTakesThemAgain) {
    test::TempDir dir;
    std::vector<std::string> reports;
    RecordsFile file;
    file.setReport([&](const std::string& text) { reports.push_back(text); });
    // The directory does not exist, so every append fails and the lines are kept in memory.
    file.setPath(dir.file("missing/records.jsonl"));
    EXPECT_FALSE(file.append("{\"n\":1}\n"));
    EXPECT_FALSE(file.append("{\"n\":2}\n"));
    // A retry that still fails adds no second report.
    EXPECT_FALSE(file.retryKept());
    ASSERT_EQ(reports.size(), 1u) << "a warning when writing stops, not one per line";
    EXPECT_NE(reports[0].find("missing/records.jsonl"), std::string::npos) << reports[0];
    EXPECT_EQ(file.keptLines(), 2u);

    ::mkdir(dir.file("missing").c_str(), 0755);
    // Once the directory exists, the retry writes the kept lines and reports how many were
    // recovered.
    EXPECT_TRUE(file.retryKept());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[1].find("2 record(s)"), std::string::npos) << reports[1];
    EXPECT_TRUE(file.append("{\"n\":3}\n"));
    // The kept lines land before the new one, in their original order.
    EXPECT_EQ(test::readFile(dir.file("missing/records.jsonl")), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");

    // Stopping again is warned again.
    ::rename(dir.file("missing").c_str(), dir.file("moved").c_str());
    // Moving the directory stops writing again, which gives a new report.
    EXPECT_FALSE(file.append("{\"n\":4}\n"));
    EXPECT_EQ(reports.size(), 3u);
}

// A full disk: the lines that fit are whole, the one cut short is taken back
// off the file, and after space returns every line is there once, in order.
TEST(RecordsFile, AFullDiskLeavesNoPartLineAndLosesNoRecord) {
    test::SmallFilesystem disk(1);
    const std::string path = disk.file("records.jsonl");
    std::vector<std::string> reports;
    RecordsFile file;
    file.setReport([&](const std::string& text) { reports.push_back(text); });
    file.setPath(path);
    const auto line = [](int n) { return Json{{"n", n}, {"pad", std::string(900, 'r')}}.dump() + "\n"; };
    int n = 0;
    ASSERT_TRUE(file.append(line(n++)));
    disk.fill(0, test::readFile(path).size() + 2500);
    while (n < 12) file.append(line(n++));
    ASSERT_GT(file.keptLines(), 0u) << "the disk never filled";
    // Several failed appends give only one report.
    ASSERT_EQ(reports.size(), 1u);
    const std::string whileFull = test::readFile(path);
    ASSERT_FALSE(whileFull.empty());
    EXPECT_EQ(whileFull.back(), '\n') << "a part line was left in the file";
    // Every line left on the full disk is complete JSON, so a partial write was taken back off.
    for (const std::string& l : linesOf(whileFull)) EXPECT_TRUE(Json::accept(l)) << l.substr(0, 60);

    disk.makeRoom();
    // After space returns, one append writes every kept line before its own.
    EXPECT_TRUE(file.append(line(n++)));
    EXPECT_EQ(file.keptLines(), 0u);
    ASSERT_EQ(reports.size(), 2u);
    const std::vector<std::string> lines = linesOf(test::readFile(path));
    // 13 lines in total: one before the fill, eleven while full (n = 1 to 11) and one after.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(Json::parse(lines[static_cast<std::size_t>(i)])["n"], i);
}

// Descriptors of this process open on files in `dir`.
int descriptorsInto(const std::string& dir) {
    int count = 0;
    // Each entry in /proc/self/fd is a link to the file behind an open descriptor.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code gone;
        // The error_code overload does not throw for an entry that vanished during the scan, and
        // the prefix test matches only files inside dir.
        if (std::filesystem::read_symlink(entry.path(), gone).string().rfind(dir, 0) == 0) ++count;
    }
    return count;
}

// A file moved away (rotated by renaming) or removed between lines: the next
// line starts a new file at the path, the moved file keeps every line
// written before, nothing is lost, torn or doubled, and no descriptor to an
// old file stays open.
TEST(RecordsFile, AFileRotatedByRenameOrRemovedIsFollowedByANewOne) {
    // Only the rename leaves the old lines readable, at path + ".1".
    const struct {
        const char* how;
        bool keepsOld;
        std::function<void(const std::string& path)> rotate;
    } cases[] = {
        {"renamed", true, [](const std::string& path) { ::rename(path.c_str(), (path + ".1").c_str()); }},
        {"removed", false, [](const std::string& path) { ::unlink(path.c_str()); }},
        {"replaced by a new file", false,
         [](const std::string& path) {
             // Another file is renamed over the path, so the path now names a new, empty file.
             test::writeFile(path + ".new", "");
             ::rename((path + ".new").c_str(), path.c_str());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        test::TempDir dir;
        const std::string path = dir.file("records.jsonl");
        const auto line = [](int n) { return Json{{"n", n}}.dump() + "\n"; };
        {
            RecordsFile file;
            file.setPath(path);
            for (int n = 0; n < 5; ++n) ASSERT_TRUE(file.append(line(n)));
            c.rotate(path);
            for (int n = 5; n < 8; ++n) ASSERT_TRUE(file.append(line(n)));
            // After the rotation, the file at the path holds only the lines written since.
            EXPECT_EQ(test::readFile(path), line(5) + line(6) + line(7));
            if (c.keepsOld) {
                EXPECT_EQ(test::readFile(path + ".1"), line(0) + line(1) + line(2) + line(3) + line(4));
            }

            // Many rotations leave at most the current file's descriptor
            // open once the lines are synced.
            for (int round = 0; round < 50; ++round) {
                c.rotate(path);
                // Each round rotates and then writes one line, 100 + round.
                ASSERT_TRUE(file.append(line(100 + round)));
            }
            int open = 0;
            // Waits up to 200 × 10 ms for old descriptors to close, since closing may lag behind
            // the write.
            for (int wait = 0; wait < 200 && (open = descriptorsInto(dir.path())) > 1; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_LE(open, 1);
            EXPECT_EQ(test::readFile(path), line(149));
        }
        // Destroying the writer closes its last descriptor.
        EXPECT_EQ(descriptorsInto(dir.path()), 0) << "closed when the writer goes";
    }
}

TEST(RecordsFile, AnEmptyPathWritesNothing) {
    RecordsFile file;
    bool reported = false;
    file.setReport([&](const std::string&) { reported = true; });
    // With no path set, appends fail quietly: no report, because writing was never attempted.
    EXPECT_FALSE(file.enabled());
    EXPECT_FALSE(file.append("{}\n"));
    EXPECT_FALSE(reported);
}

TEST(RecordsPath, TheIniKeyChoosesTheFileAndAnEmptyValueTurnsRecordsOff) {
    test::TempDir dir;
    const struct {
        const char* line;  // in the INI file; null: no such key
        std::string path;
    } cases[] = {
        {nullptr, dir.path() + "log/records.jsonl"},
        {"recordsPath=", ""},
        {"recordsPath=/var/records/line3.jsonl", "/var/records/line3.jsonl"},
        {"recordsPath=shared/records.jsonl", dir.path() + "shared/records.jsonl"},
    };
    for (const auto& c : cases) {
        // The INI file is rewritten for each case, so one case's key cannot carry over into the
        // next.
        test::writeFile(dir.file("QVZurazUvirer.ini"),
                        std::string("[MainConfig Setting]\nbatchSize=4\n") + (c.line ? c.line : "") + "\n");
        MainConfig config;
        config.loadConfig(dir.file("QVZurazUvirer.ini"));
        EXPECT_EQ(recordsPathFor(config.recordsPath, dir.path()), c.path) << (c.line ? c.line : "no key");
    }
}

}  // namespace
}  // namespace qv
