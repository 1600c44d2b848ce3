// Faults and chips as the command line writes them.
#include "sim/sim_command_line.h"

#include <gtest/gtest.h>

namespace qv::sim {
namespace {

// One parse case: the text, and the step, ordinal, action and repetition flag it must give.
struct FaultText {
    const char* text;
    FaultStep step;
    int ordinal;
    FaultAction action;
    bool always;
};

class FaultSyntax : public ::testing::TestWithParam<FaultText> {};

TEST_P(FaultSyntax, ReadsPointActionAndRepetition) {
    const Fault fault = parseFault(GetParam().text);
    EXPECT_EQ(fault.at.step, GetParam().step);
    EXPECT_EQ(fault.at.ordinal, GetParam().ordinal);
    EXPECT_EQ(fault.action, GetParam().action);
    EXPECT_EQ(fault.always, GetParam().always);
}

// The rows map step names to steps: step1 is Identity, step2 Step2, step4 Data, step5 Verify,
// step6.2 ExtraData, step10 Final and key KeyReport. Without "#n" the ordinal is 0, and
// "crc,at=step2" shows that key order does not matter.
INSTANTIATE_TEST_SUITE_P(
    Good, FaultSyntax,
    ::testing::Values(FaultText{"at=step4#3,status=1", FaultStep::Data, 3, FaultAction::Status, false},
                      FaultText{"at=step5,status=3,always", FaultStep::Verify, 0, FaultAction::Status, true},
                      FaultText{"crc,at=step2", FaultStep::Step2, 0, FaultAction::CorruptCrc, false},
                      FaultText{"at=step6.2#2,silence", FaultStep::ExtraData, 2, FaultAction::Silence, false},
                      FaultText{"at=step10,delay=30", FaultStep::Final, 0, FaultAction::Delay, false},
                      FaultText{"at=key,reset,offline=10", FaultStep::KeyReport, 0, FaultAction::UsbReset, false},
                      FaultText{"at=step1,disconnect,reconnect=0", FaultStep::Identity, 0, FaultAction::Disconnect,
                                false}));

TEST(FaultSyntaxValues, CarriesItsArguments) {
    const Fault garbage = parseFault("at=step3,garbage=de:ad:BE");
    // Garbage bytes are two-digit hex separated by colons, in either case.
    EXPECT_EQ(garbage.garbage, (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE}));
    const Fault reset = parseFault("at=step4#9,reset,offline=750,com=next");
    EXPECT_EQ(reset.offlineMs, 750);
    // com=next is stored as comAfter = -1.
    EXPECT_EQ(reset.comAfter, -1);
    // Status accepts a 0x hex prefix.
    EXPECT_EQ(parseFault("at=step2,status=0x07").status, 7);
}

TEST(FaultSyntaxErrors, RefusesWhatItCannotRead) {
    // In order, these are refused: no at, an unknown step7, ordinal 0, no action, two actions, a
    // status above 255, a single-digit garbage byte, an unknown key, and delay without a value.
    for (const char* text : {"status=1", "at=step7,status=1", "at=step4#0,crc", "at=step2", "at=step2,crc,silence",
                             "at=step2,status=300", "at=step2,garbage=1", "at=step2,frobnicate", "at=step2,delay"}) {
        EXPECT_THROW(parseFault(text), std::invalid_argument) << text;
    }
}

TEST(SimCommandLine, BuildsOneConfigPerChipWithItsFaults) {
    // The fault without chip= goes to every chip; chip=1+2 adds one to chips[1] and chips[2],
    // which gives fault counts of 1, 2 and 1.
    const SimCommandLine line = parseSimCommandLine({"--dir",           "/tmp/x",
                                                     "--count",         "3",
                                                     "--series",        "q7",
                                                     "--stage",         "product",
                                                     "--usb",           "uart",
                                                     "--csn",           "0000aa000001",
                                                     "--baud",          "921600",
                                                     "--turnaround-us", "50",
                                                     "--fault",         "chip=1+2,at=step4#2,status=4",
                                                     "--fault",         "at=step5,delay=10",
                                                     "--out",           "/tmp/o"});
    EXPECT_EQ(line.options.programDir, "/tmp/x");
    EXPECT_EQ(line.options.outputDir, "/tmp/o");
    ASSERT_EQ(line.chips.size(), 3u);
    EXPECT_EQ(line.chips[0].identity.cInfo, kCInfoQ7);
    EXPECT_EQ(line.chips[0].identity.stage, kStageProduct);
    EXPECT_EQ(line.chips[0].usb, UsbIdentity::UartAdapter);
    EXPECT_EQ(line.chips[0].baud, 921600);
    EXPECT_EQ(line.chips[0].identity.csn, 0x0000AA000001u);
    // The CSN grows by 0x100000 per chip: chip 2 is 0x0000AA000001 + 2 × 0x100000 =
    // 0x0000AA200001.
    EXPECT_EQ(line.chips[2].identity.csn, 0x0000AA200001u);
    EXPECT_EQ(line.chips[0].faults.size(), 1u);
    EXPECT_EQ(line.chips[1].faults.size(), 2u);
    EXPECT_EQ(line.chips[2].faults.at(0).at.ordinal, 2);
}

TEST(SimCommandLine, RefusesBadUse) {
    // Every entry lacks or breaks one thing: --dir, a count above zero, a known series or stage, a
    // chip number within the count, an option's value, or a known option.
    const std::vector<std::vector<std::string>> bad = {
        {"--count", "2"},  // no --dir
        {"--dir", "d", "--count", "0"},
        {"--dir", "d", "--series", "q9"},
        {"--dir", "d", "--stage", "12345"},
        {"--dir", "d", "--fault", "chip=5,at=step2,crc"},  // only one chip
        {"--dir", "d", "--baud"},
        {"--dir", "d", "--wat"},
    };
    for (const auto& arguments : bad) {
        EXPECT_THROW(parseSimCommandLine(arguments), std::invalid_argument) << arguments.back();
    }
    // --help is accepted on its own, without --dir.
    EXPECT_TRUE(parseSimCommandLine({"--help"}).help);
}

}  // namespace
}  // namespace qv::sim
