// The records of window mode, in virtual time: one per chip that was
// downloaded, none for a chip the repeat guard sends back, a stopped one for
// the chip Stop cuts short, and one for a key-only chip and its second
// download together.
#include "engine_test_support.h"

#include <nlohmann/json.hpp>

#include <sstream>

namespace qv::test {
namespace {

using Json = nlohmann::json;

class RecordsWindowTest : public EngineTest {
protected:
    RecordsWindowTest() { window_->useRecordsFile(path()); }

    std::string path() const { return programDir() + "records.jsonl"; }
    std::vector<Json> records() const {
        std::vector<Json> all;
        std::istringstream in(readFile(path()));
        for (std::string line; std::getline(in, line);) all.push_back(Json::parse(line));
        return all;
    }
};

TEST_F(RecordsWindowTest, ARecordPerChipNoneForARefusedRepeatAndStopLeavesAStoppedOne) {
    window_->config.jitterBuffer = true;
    ScriptedChip chip(3);
    startBatch({&chip}, makeImage("app.bin", 2049));
    EXPECT_TRUE(records().empty()) << "waiting for a chip is no attempt";
    runUntilDue(chip, 0, 0x06);
    deliver(chip, 0, statusReply(0x06, 0));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0]["result"], "success");
    EXPECT_EQ(records()[0]["csn"], "001122334455");
    EXPECT_EQ(records()[0]["packets"], 3);
    EXPECT_EQ(records()[0]["bytes_sent"], 2049);
    EXPECT_EQ(view_.stationStatus.rfind("Chips 1 · Yield 100.0% · First pass 100.0% · ", 0), 0u) << view_.stationStatus;
    EXPECT_EQ(view_.rows[0].toolTip.find("Recent results:\n"), 0u) << view_.rows[0].toolTip;
    EXPECT_NE(view_.rows[0].toolTip.find("  001122334455  Success"), std::string::npos) << view_.rows[0].toolTip;

    // The same chip again: sent back, not downloaded, not recorded.
    loop_.advanceBy(1000);
    chip.receiveAvailable();
    expectSync(chip);
    deliver(chip, 0, identityFrame({}));
    EXPECT_EQ(view_.rows[0].status, "Already downloaded, please do not download again");
    EXPECT_EQ(records().size(), 1u);

    // The next chip, stopped after its first data packet.
    Identity next;
    next.csn = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
    chip.receiveAvailable();
    runUntilDue(chip, 0, 0x04, next);
    window_->onStartStop();
    const std::vector<Json> all = records();
    ASSERT_EQ(all.size(), 2u);
    const Json& stopped = all[1];
    EXPECT_EQ(stopped["csn"], "001122334466");
    EXPECT_EQ(stopped["result"], "stopped");
    EXPECT_EQ(stopped["failure_code"], "stopped");
    EXPECT_EQ(stopped["failed_step"], "data");
    EXPECT_EQ(stopped["packets"], 1);
    EXPECT_EQ(view_.stationStatus.rfind("Chips 1 · ", 0), 0u) << "a stopped chip is no chip done";
}

TEST_F(RecordsWindowTest, AKeyOnlyChipAndItsSecondDownloadAreOneAttempt) {
    const std::string image = programDir() + "app.sigx";
    writeFile(image, signedFile(patternBytes(1500)));
    ScriptedChip chip(3);
    startBatch({&chip}, image);
    EXPECT_TRUE(handshake(chip, 0).empty());
    deliver(chip, 0, statusReply(0x04, 3));  // the public key is written
    EXPECT_TRUE(records().empty());

    Identity product;
    product.stage = 0x7777;
    runUntilDue(chip, 0, 0x06, product);
    deliver(chip, 0, statusReply(0x06, 0));
    const std::vector<Json> all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["result"], "success");
    EXPECT_EQ(all[0]["chip_stage"], "product");
    EXPECT_EQ(all[0]["image_kind"], "sigx");
    EXPECT_EQ(all[0]["bytes_sent"], 1500);
}

}  // namespace
}  // namespace qv::test
