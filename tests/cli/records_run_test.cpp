// The records of an unattended run against simulated chips, in real time:
// one record per attempt whichever way it ended, each field as the chip saw
// it, the same lines on standard output with -json as in the file.
#include "cli/command_line_run.h"

#include "cli/cli_test_support.h"
#include "image/sha256.h"
#include "sim/chip_sim.h"
#include "support/text_lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace qv {
namespace {

using Json = nlohmann::json;

using test::linesOf;

// Hashes the bytes with SHA-256 and spells the digest in lowercase hex, two digits per byte, so a
// 32-byte digest becomes 64 characters. The three-char buffer holds two digits and the terminator.
std::string hexDigest(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char two[3];
    for (std::uint8_t b : sha256(bytes.data(), bytes.size())) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// `count` times the number in the format.
std::string repeatedHex(const char* format, int value, int count) {
    std::string text;
    char digits[16];
    // The number is formatted once and the text is then repeated. For example, "%02x" with 0xe0
    // and count 16 gives "e0" sixteen times, 32 characters. That matches an ESN whose bytes were
    // all filled with one value.
    std::snprintf(digits, sizeof digits, format, value);
    for (int i = 0; i < count; ++i) text += digits;
    return text;
}

// Each test writes its image, extra area and INI into a fresh program directory and builds a
// simulator there. It then adds chips with addChip and calls run, which starts the simulator.
// Standard output and error go to temporary files that contents() reads back.
class RecordsRunTest : public TempProgramDirTest {
protected:
    void SetUp() override {
        TempProgramDirTest::SetUp();
        // Passing nullptr keeps the run on real time, which the duration checks below (at least
        // 1000 ms, at least 900 ms) rely on.
        setTickClock(nullptr);
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        image_ = dir_ + "fw.bin";
        imageBytes_.resize(5000);
        // The bytes follow i * 7 + 3 truncated to a byte (byte 0 is 3, byte 37 is 262 mod 256 =
        // 6), so packets differ from one another. The 5000-byte length is the Q8 image length the
        // test later expects.
        for (std::size_t i = 0; i < imageBytes_.size(); ++i) imageBytes_[i] = static_cast<std::uint8_t>(i * 7 + 3);
        test::writeFile(image_, imageBytes_);
        // A 3000-byte area file that the INI names as the one extra download area. Its record
        // later reports address 0x01000000 and length 3000.
        test::writeFile(dir_ + "area.bin", std::string(3000, '\x5a'));
        // Replies time out after a second; one extra area for the Q8 chips.
        test::writeFile(dir_ + "QVZurazUvirer.ini",
                        "[MainConfig Setting]\ntimeOutMs=1000\n"
                        "ExtraDownloadFile1Info=" +
                            dir_ + "area.bin|0|0|1000000|0\n");
        sim::SimOptions options;
        options.programDir = dir_;
        // Chip index 0 sits on COM3, so chip i is reached as COM(3 + i), the name the tests pass
        // after -port.
        options.firstCom = 3;
        sim_ = std::make_unique<sim::ChipSim>(options);
    }
    void TearDown() override {
        // The simulator is torn down first, then the output files, and the base fixture's teardown
        // runs last.
        sim_.reset();
        std::fclose(out_);
        std::fclose(err_);
        TempProgramDirTest::TearDown();
    }

    // Adds a UART chip with no USB identity that waits for sync after its download. Its ESN bytes
    // and app version carry its index, so each record can be matched to the chip it came from. An
    // empty fault string adds no fault; otherwise sim::parseFault reads it. The return value is
    // the simulator's index for the chip.
    int addChip(std::int16_t cInfo, std::uint16_t stage, const std::string& fault) {
        sim::ChipConfig config;
        config.usb = sim::UsbIdentity::None;
        config.afterDownload = sim::AfterDownload::AwaitSync;
        config.identity.cInfo = cInfo;
        config.identity.stage = stage;
        // The count before adding is the index this chip will get, the same index the tests use to
        // look up its downloads and expected fields.
        const int index = sim_->chipCount();
        config.identity.esn.fill(static_cast<std::uint8_t>(0xe0 + index));
        config.identity.appVersion = static_cast<std::int16_t>(0x0200 + index);
        if (!fault.empty()) config.faults.push_back(sim::parseFault(fault));
        return sim_->addChip(config);
    }

    // The simulator is started only here, after every chip has been added. The program path in the
    // program directory becomes the first argument. If start already ended the run, as it does for
    // bad options, no port is served. finish gives the exit status.
    int run(std::vector<std::string> arguments) {
        sim_->start();
        arguments.insert(arguments.begin(), dir_ + "quorvel_batch_download_tool");
        MessageLoop loop;
        CommandLineRun run(loop, {out_, err_, false});
        run.start(arguments);
        if (!run.ended()) runServingPorts(loop);
        return run.finish();
    }

    // Flushes and rewinds before reading the whole file, so it can be called again and again and
    // always returns everything written so far.
    static std::string contents(std::FILE* f) {
        std::fflush(f);
        std::rewind(f);
        std::string text;
        for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }

    // Counts the simulator's events that begin with "rx <step> ". With "step04" this counts every
    // data frame the chip received, repeats included.
    int framesReceived(int chip, const std::string& step) const {
        const std::vector<std::string> events = sim_->events(chip);
        return static_cast<int>(std::count_if(
            events.begin(), events.end(), [&](const std::string& e) { return e.rfind("rx " + step + " ", 0) == 0; }));
    }

    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    std::string image_;
    std::vector<std::uint8_t> imageBytes_;
    std::unique_ptr<sim::ChipSim> sim_;
};

TEST_F(RecordsRunTest, AMixedBatchLeavesOneRecordPerAttemptMatchingWhatEachChipSaw) {
    struct Expected {
        std::int16_t cInfo;
        std::uint16_t stage;
        const char* fault;
        const char* result;
        const char* code;  // null: success
        const char* step;
        int retransmissions;
    };
    // One row per chip, in index order, so row i is the chip on COM(3 + i). The first row expects
    // a faulted data packet to be answered by one retransmission and still succeed. The last row
    // is a product-stage chip refused at the identity step.
    const Expected expected[] = {
        {sim::kCInfoQ8, sim::kStageDebug, "at=step4#2,status=4", "success", nullptr, nullptr, 1},
        {sim::kCInfoQ7, sim::kStageDebug, "", "success", nullptr, nullptr, 0},
        {sim::kCInfoQ8, sim::kStageDebug, "at=step2,status=2", "failed", "length", "key_block", 0},
        {sim::kCInfoQ8, sim::kStageDebug, "at=step3,status=5", "failed", "key", "parameters", 0},
        {sim::kCInfoQ8, sim::kStageDebug, "at=step4#2,status=1", "failed", "crc", "data", 0},
        {sim::kCInfoQ8, sim::kStageDebug, "at=step5,status=3", "failed", "verify", "verify", 0},
        {sim::kCInfoQ8, sim::kStageDebug, "at=step6.1,status=6", "failed", "address", "extra_area", 0},
        {sim::kCInfoQ8, sim::kStageDebug, "at=step6.2,status=5", "failed", "flash_write", "extra_area", 0},
        {sim::kCInfoQ7, sim::kStageDebug, "at=step10,status=1", "failed", "crc", "final_report", 0},
        {sim::kCInfoQ8, sim::kStageDebug, "at=step4#2,silence", "timeout", "timeout", "data", 0},
        {sim::kCInfoQ8, sim::kStageProduct, "", "failed", "refused_image", "identity", 0},
    };
    // The eleven chips take COM3 to COM13 in order.
    std::vector<std::string> arguments = {"-port"};
    for (const Expected& e : expected) {
        const int chip = addChip(e.cInfo, e.stage, e.fault);
        arguments.push_back("COM" + std::to_string(3 + chip));
    }
    arguments.push_back("COM40");  // no such port: it does not open
    arguments.insert(arguments.end(), {"-f", image_, "-timeout", "60", "-json"});
    // Most rows end in failure, so the run as a whole exits with failure.
    EXPECT_EQ(run(arguments), kExitFailure) << contents(err_);

    const std::string file = test::readFile(dir_ + "log/records.jsonl");
    const std::vector<std::string> lines = linesOf(file);
    // One record per chip plus one for COM40, which never opened: 12 lines.
    ASSERT_EQ(lines.size(), std::size(expected) + 1) << file;
    // -json: standard output holds the same lines and nothing else.
    EXPECT_EQ(contents(out_), file);

    // Rows take the ports in the port list's order (COM10 before COM3).
    std::map<std::string, Json> byPort;
    // Rows must be distinct and run from 1 to the line count without gaps. Set size equal to the
    // line count, a smallest value of 1 and a largest equal to the count together prove that.
    std::set<int> rows;
    for (const std::string& line : lines) {
        const Json j = Json::parse(line);
        // emplace returns false for a port already seen, so a second record for one port fails
        // here.
        EXPECT_TRUE(byPort.emplace(j["port"].get<std::string>(), j).second) << "one record per port: " << line;
        rows.insert(j["row"].get<int>());
    }
    EXPECT_EQ(rows.size(), lines.size());
    EXPECT_EQ(*rows.begin(), 1);
    EXPECT_EQ(*rows.rbegin(), static_cast<int>(lines.size()));
    // What a Q7 chip is sent: the image and its CRC-16, as chip 1 received them.
    const std::vector<sim::DownloadRecord> q7 = sim_->downloads(1);
    ASSERT_EQ(q7.size(), 1u);
    // The Q7 digest is taken from the bytes chip 1 actually received, the image with its CRC-16.
    // The Q8 digest is taken straight from the image bytes written in SetUp.
    const std::string q7Digest = hexDigest(q7[0].image);
    const std::string q8Digest = hexDigest(imageBytes_);

    for (int chip = 0; chip < static_cast<int>(std::size(expected)); ++chip) {
        SCOPED_TRACE("chip " + std::to_string(chip));
        const Expected& e = expected[chip];
        const std::vector<sim::DownloadRecord> downloads = sim_->downloads(chip);
        ASSERT_EQ(downloads.size(), 1u);
        const sim::DownloadRecord& seen = downloads[0];
        // The record is found by the port the simulator itself saw, not by the port name the test
        // built.
        ASSERT_EQ(byPort.count(seen.port), 1u);
        const Json& r = byPort[seen.port];
        EXPECT_EQ(r["link"], "UART");
        EXPECT_EQ(r["csn"], seen.csn);
        // ESN bytes were all 0xe0 + index, so chip 0 must show "e0" sixteen times.
        EXPECT_EQ(r["esn"], repeatedHex("%02x", 0xe0 + chip, 16));
        // The app version is 0x0200 + index as four hex digits, so chip 3 gives "0203".
        EXPECT_EQ(r["app_version"], repeatedHex("%04x", 0x0200 + chip, 1));
        EXPECT_EQ(r["series"], e.cInfo == sim::kCInfoQ7 ? "Q7" : "Q8");
        EXPECT_EQ(r["chip_stage"], e.stage == sim::kStageProduct ? "product" : "debug");
        EXPECT_EQ(r["image"], image_);
        EXPECT_EQ(r["image_kind"], "bin");
        EXPECT_EQ(r["result"], e.result);
        EXPECT_EQ(r["retransmissions"], e.retransmissions);
        if (e.code == nullptr) {
            EXPECT_TRUE(r["failure_code"].is_null());
            EXPECT_TRUE(r["failed_step"].is_null());
            EXPECT_EQ(seen.outcome, sim::DownloadOutcome::Completed);
            // The digest is of what the chip received.
            EXPECT_EQ(r["image_sha256"], hexDigest(seen.image));
            EXPECT_EQ(r["bytes_sent"], seen.imageReceived);
        } else {
            EXPECT_EQ(r["failure_code"], e.code);
            EXPECT_EQ(r["failed_step"], e.step);
            EXPECT_NE(seen.outcome, sim::DownloadOutcome::Completed);
        }
        // The product-stage chip is refused at identity and its digest is not compared. Every
        // other record, failed ones included, must carry the digest for its series.
        if (e.stage != sim::kStageProduct) {
            EXPECT_EQ(r["image_sha256"], e.cInfo == sim::kCInfoQ7 ? q7Digest : q8Digest);
        }
        // Every data packet once; the one the chip asked for again is a retransmission.
        const int packets = r["packets"];
        // Each data packet is counted once in "packets", and each one the chip asked for again
        // adds one more received frame. So chip 0 received packets + 1 step04 frames.
        EXPECT_EQ(packets + e.retransmissions, framesReceived(chip, "step04"));
        // A Q7 image carries two CRC bytes more than the 5000-byte file. bytes_sent is whole
        // 1024-byte packets capped at that length: five packets give 5120, capped to 5000 for Q8
        // or 5002 for Q7.
        const std::int64_t imageLength = e.cInfo == sim::kCInfoQ7 ? 5002 : 5000;
        EXPECT_EQ(r["bytes_sent"], std::min<std::int64_t>(std::int64_t{packets} * 1024, imageLength));
        // Extra areas go with a Q8 chip's download only.
        EXPECT_EQ(r["extra_areas"].size(), e.cInfo == sim::kCInfoQ8 ? 1u : 0u);
        EXPECT_GE(r["duration_ms"].get<std::int64_t>(), 0);
        EXPECT_LE(r["started"].get<std::string>(), r["ended"].get<std::string>());
    }
    // The timeout waited for the reply time-out.
    EXPECT_GE(byPort["COM12"]["duration_ms"].get<std::int64_t>(), 1000);
    // COM3 is chip 0, a Q8 chip, so it carries the single extra area from the INI. Its length is
    // the 3000 bytes of area.bin.
    const Json& area = byPort["COM3"]["extra_areas"][0];
    EXPECT_EQ(area["address"], 0x01000000);
    EXPECT_EQ(area["length"], 3000);
    EXPECT_EQ(area["erase_only"], false);

    ASSERT_EQ(byPort.count("COM40"), 1u);
    // COM40 has no chip, so its record fails at "open", with no CSN and no image digest.
    const Json& unopened = byPort["COM40"];
    EXPECT_EQ(unopened["result"], "failed");
    EXPECT_EQ(unopened["failure_code"], "open_failed");
    EXPECT_EQ(unopened["failed_step"], "open");
    EXPECT_TRUE(unopened["csn"].is_null());
    EXPECT_TRUE(unopened["image_sha256"].is_null());
}

TEST_F(RecordsRunTest, AChannelStillWaitingForItsChipAtTheRunLimitLeavesARecordToo) {
    // A chip that never answers its first step, so the channel is still waiting for sync when the
    // one-second run limit ends it.
    addChip(sim::kCInfoQ8, sim::kStageDebug, "at=step1,silence,always");
    EXPECT_EQ(run({"-port", "COM3", "-f", image_, "-timeout", "1", "-records", dir_ + "run.jsonl"}), kExitFailure);
    // -records sent the records to run.jsonl, so the default log file must be empty or absent.
    EXPECT_FALSE(test::readFile(dir_ + "log/records.jsonl").size()) << "-records chose another file";
    const std::vector<std::string> lines = linesOf(test::readFile(dir_ + "run.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    const Json r = Json::parse(lines[0]);
    EXPECT_EQ(r["port"], "COM3");
    EXPECT_EQ(r["result"], "timeout");
    EXPECT_EQ(r["failure_code"], "run_limit");
    EXPECT_EQ(r["failed_step"], "sync");
    EXPECT_TRUE(r["csn"].is_null());
    // 900 rather than 1000 leaves some slack below the one-second run limit.
    EXPECT_GE(r["duration_ms"].get<std::int64_t>(), 900);
    // Without -json the summary carries the yield.
    EXPECT_NE(contents(out_).find("summary: 0 succeeded, 0 failed, 1 not started\nyield: no chip was downloaded\n"),
              std::string::npos)
        << contents(out_);
}

TEST_F(RecordsRunTest, TheIniKeyChoosesTheRecordsFileAsInTheWindow) {
    // This INI replaces the fixture's one, so this run has no extra area. The relative recordsPath
    // is found in the program directory.
    test::writeFile(dir_ + "QVZurazUvirer.ini", "[MainConfig Setting]\ntimeOutMs=1000\nrecordsPath=line3.jsonl\n");
    addChip(sim::kCInfoQ8, sim::kStageDebug, "");
    EXPECT_EQ(run({"-port", "COM3", "-f", image_}), kExitSuccess) << contents(err_);
    EXPECT_EQ(linesOf(test::readFile(dir_ + "line3.jsonl")).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "log/records.jsonl"));
}

TEST_F(RecordsRunTest, AnEmptyRecordsValueWritesNoRecords) {
    addChip(sim::kCInfoQ8, sim::kStageDebug, "");
    // An empty -records value turns records off. The summary and yield are still printed.
    EXPECT_EQ(run({"-port", "COM3", "-f", image_, "-records", ""}), kExitSuccess) << contents(err_);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "log/records.jsonl"));
    EXPECT_NE(contents(out_).find("yield: 100.0% (1 of 1 chips), "), std::string::npos) << contents(out_);
}

// The metrics file of an unattended run is put out at its end; -metrics
// wins over the INI key, and -metrics without a file is a run that cannot
// start.
TEST_F(RecordsRunTest, MetricsFileAtTheEndFromTheOptionBeforeTheIniKey) {
    // The INI names ini.prom, but -metrics must win, so ini.prom must never appear.
    test::writeFile(dir_ + "QVZurazUvirer.ini", "[MainConfig Setting]\ntimeOutMs=1000\nmetricsFile=ini.prom\n");
    addChip(sim::kCInfoQ8, sim::kStageDebug, "");
    EXPECT_EQ(run({"-port", "COM3", "-f", image_, "-metrics", dir_ + "run.prom"}), kExitSuccess) << contents(err_);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "ini.prom"));
    const std::string text = test::readFile(dir_ + "run.prom");
    // The metrics text labels each attempt by station, row, port and result, and counts channels
    // by phase. At the end of the run the one channel is idle.
    EXPECT_NE(text.find("quorvel_attempts_total{station=\"run\",row=\"1\",port=\"COM3\",result=\"success\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("quorvel_channels{station=\"run\",phase=\"idle\"} 1\n"), std::string::npos) << text;

    // A second run without the fixture's run(): a -metrics option without a file ends the run
    // inside start, before any port is served.
    MessageLoop loop;
    CommandLineRun refused(loop, {out_, err_, false});
    refused.start({dir_ + "quorvel_batch_download_tool", "-port", "COM3", "-f", image_, "-metrics"});
    ASSERT_TRUE(refused.ended());
    EXPECT_EQ(refused.finish(), kExitCannotStart);
    EXPECT_NE(contents(err_).find("cannot start: no file after -metrics"), std::string::npos) << contents(err_);
}

// Every record carries its own id, the layout and tool version, and the
// station's labels: the INI key's, with -label winning for a key in both.
// A malformed label is a run that cannot start.
TEST_F(RecordsRunTest, RecordsCarryIdsVersionAndLabelsAndABadLabelStopsTheRun) {
    // The INI gives two labels. On the command line, "lot" overrides the INI's value and a third
    // label is added, so the expected object holds the merged set.
    test::writeFile(dir_ + "QVZurazUvirer.ini",
                    "[MainConfig Setting]\ntimeOutMs=1000\nrecordLabels=lot=A17;work_order=WO-118\n");
    addChip(sim::kCInfoQ8, sim::kStageDebug, "");
    addChip(sim::kCInfoQ8, sim::kStageDebug, "");
    EXPECT_EQ(run({"-port", "COM3", "COM4", "-f", image_, "-label", "lot=A18", "-label", "operator=Li Wei"}),
              kExitSuccess)
        << contents(err_);
    // Both records must carry distinct ids, so the set of ids reaches size 2.
    std::set<std::string> ids;
    const std::vector<std::string> lines = linesOf(test::readFile(dir_ + "log/records.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        const Json r = Json::parse(line);
        EXPECT_EQ(r["schema"], 1);
        EXPECT_EQ(r["tool_version"], QV_VERSION);
        ids.insert(r["id"].get<std::string>());
        EXPECT_EQ(r["labels"], Json::parse(R"({"lot":"A18","work_order":"WO-118","operator":"Li Wei"})"));
    }
    EXPECT_EQ(ids.size(), 2u);

    // Two malformed forms: a label without '=' and -label with nothing after it. Both must be
    // refused in start.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"-label", "lot"}, std::vector<std::string>{"-label"}}) {
        std::vector<std::string> arguments{dir_ + "quorvel_batch_download_tool", "-port", "COM3", "-f", image_};
        arguments.insert(arguments.end(), bad.begin(), bad.end());
        MessageLoop loop;
        CommandLineRun refused(loop, {out_, err_, false});
        refused.start(arguments);  // ends before any port is opened
        ASSERT_TRUE(refused.ended());
        EXPECT_EQ(refused.finish(), kExitCannotStart);
        EXPECT_NE(contents(err_).find("cannot start: bad -label ["), std::string::npos) << contents(err_);
    }
}

}  // namespace
}  // namespace qv
