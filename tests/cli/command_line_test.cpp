/*
 * Tests the command-line steps one by one: groupArguments splits the arguments into records,
 * applyOptions fills the option fields from them, readDecimal and runLimitMs turn the timeout into
 * milliseconds, and listPortsForLog then checkImageOption make the start checks, throwing
 * CommandLineError for usage mistakes and std::runtime_error for a missing image. The
 * parseCommandLine and port-list tests check the download log's text in a temporary program
 * directory.
 */
#include "cli/command_line.h"

#include "cli/cli_test_support.h"
#include "log/download_log.h"

#include <gtest/gtest.h>

#include <climits>

namespace qv {
namespace {

// Turns a braced list of literals into the argument vector these functions take.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Groups then applies, since applyOptions reads options.records.
CommandLineOptions applied(const std::vector<std::string>& arguments) {
    CommandLineOptions options;
    options.records = groupArguments(arguments);
    applyOptions(options);
    return options;
}

TEST(GroupArguments, RecordsHoldTheirValuesLastFirst) {
    // Each option name opens a record whose values are stored in reverse, so COM3 COM4 becomes
    // {COM4, COM3}; -d holds none.
    EXPECT_EQ(groupArguments(words({"-port", "COM3", "COM4", "-f", "a.bin", "-d"})),
              (std::vector<OptionRecord>{{"-port", {"COM4", "COM3"}}, {"-f", {"a.bin"}}, {"-d", {}}}));
    // The first argument opens a record even when it is no option name.
    EXPECT_EQ(groupArguments(words({"stray", "x", "-port", "COM1"})),
              (std::vector<OptionRecord>{{"stray", {"x"}}, {"-port", {"COM1"}}}));
    // An empty argument is a value, not a name.
    EXPECT_EQ(groupArguments(words({"-f", ""})), (std::vector<OptionRecord>{{"-f", {""}}}));
}

// One argument list and the fields applyOptions must set from it; `what` describes the case.
struct ApplyCase {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> portNames;
    std::string imageFile;
    std::int32_t timeoutSeconds;
    bool traceFrames;
};

class ApplyOptionsTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyOptionsTest, FillsTheFields) {
    const ApplyCase& c = GetParam();
    const CommandLineOptions options = applied(c.arguments);
    EXPECT_EQ(options.portNames, c.portNames);
    EXPECT_EQ(options.imageFile, c.imageFile);
    EXPECT_EQ(options.timeoutSeconds, c.timeoutSeconds);
    EXPECT_EQ(options.traceFrames, c.traceFrames);
}

// Names use the index because gtest test names allow only letters, digits and underscores. Note
// the rows: -timeout 30 60 keeps 60 while -f a.bin b.bin keeps a.bin; "-5" opens a record of its
// own, so -timeout has no value and gives 0; " 42s" reads as 42 since leading spaces are skipped
// and reading stops at the letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyOptionsTest,
    ::testing::Values(
        ApplyCase{
            "repeated -port options add up", words({"-port", "COM3", "-port", "COM4"}), {"COM3", "COM4"}, "", 0, false},
        ApplyCase{"a repeated name is two channels", words({"-port", "COM3", "COM3"}), {"COM3", "COM3"}, "", 0, false},
        ApplyCase{"port values stored last first",
                  words({"-port", "COM3", "COM4", "USB"}),
                  {"USB", "COM4", "COM3"},
                  "",
                  0,
                  false},
        ApplyCase{"-f keeps the first value", words({"-f", "a.bin", "b.bin"}), {}, "a.bin", 0, false},
        ApplyCase{"-timeout keeps the last value", words({"-timeout", "30", "60"}), {}, "", 60, false},
        ApplyCase{"a path with '-' inside is a value",
                  words({"-f", "/tmp/fw-1.bin", "-port", "COM1"}),
                  {"COM1"},
                  "/tmp/fw-1.bin",
                  0,
                  false},
        ApplyCase{"a directory with '-' is a value",
                  words({"-f", "/home/me/my-board/app.bin"}),
                  {},
                  "/home/me/my-board/app.bin",
                  0,
                  false},
        ApplyCase{"capitals are accepted",
                  words({"-PORT", "COM9", "-F", "x.hex", "-TimeOut", "5", "-D"}),
                  {"COM9"},
                  "x.hex",
                  5,
                  true},
        ApplyCase{"unknown options are ignored with their values",
                  words({"-speed", "fast", "COM7", "-port", "COM1"}),
                  {"COM1"},
                  "",
                  0,
                  false},
        ApplyCase{"a stray first argument is ignored", words({"COM5", "-port", "COM1"}), {"COM1"}, "", 0, false},
        ApplyCase{"-timeout without a value is 0", words({"-timeout"}), {}, "", 0, false},
        ApplyCase{"a negative number is an option name", words({"-timeout", "-5"}), {}, "", 0, false},
        ApplyCase{"-timeout reads leading digits", words({"-timeout", " 42s"}), {}, "", 42, false},
        ApplyCase{"-timeout without digits is 0", words({"-timeout", "abc"}), {}, "", 0, false},
        ApplyCase{"-f without value leaves the path empty", words({"-f", "-port", "COM2"}), {"COM2"}, "", 0, false}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return "case" + std::to_string(info.index); });

// The flags follow the option names alone, values or not, which lets the checks tell "no -port"
// from "no com(s)".
TEST(ApplyOptions, RemembersWhichOptionsWereSeen) {
    CommandLineOptions options = applied(words({"-port", "-f"}));
    EXPECT_TRUE(options.portOptionSeen);
    EXPECT_TRUE(options.fileOptionSeen);
    options = applied(words({"-d"}));
    EXPECT_FALSE(options.portOptionSeen);
    EXPECT_FALSE(options.fileOptionSeen);
}

// Leading spaces and one sign are taken, reading stops at the first non-digit, text without a
// digit after them gives 0, and values beyond 32 bits clamp: "99999999999" gives INT_MAX,
// "-99999999999" INT_MIN.
TEST(ReadDecimal, ReadsLikeTheTimeoutValue) {
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {"120", 120},
        {"  7", 7},
        {"+8", 8},
        {"-3", -3},
        {"12abc", 12},
        {"", 0},
        {"x1", 0},
        {"- 1", 0},
        {"2147483647", INT_MAX},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(readDecimal(c.text), c.value) << c.text;
}

// Zero or negative seconds give the 60 s default; otherwise seconds times 1,000, so 2,147,483 s is
// still 2,147,483,000 ms, while 2,147,484 s would be 2,147,484,000 ms and returns kMaxRunLimitMs
// instead.
TEST(RunLimit, DefaultsToSixtySecondsAndCapsAtTheTimersLimit) {
    const struct {
        std::int32_t seconds;
        std::uint32_t ms;
    } cases[] = {
        {0, 60'000},
        {-1, 60'000},
        {INT_MIN, 60'000},
        {1, 1'000},
        {120, 120'000},
        {2'147'483, 2'147'483'000},
        {2'147'484, kMaxRunLimitMs},
        {INT_MAX, kMaxRunLimitMs},
    };
    for (const auto& c : cases) EXPECT_EQ(runLimitMs(c.seconds), c.ms) << c.seconds;
}

// The checks in the order the run makes them, with the text each one logs.
struct CheckCase {
    std::vector<std::string> arguments;
    const char* message;  // empty: every check passes
    bool usage;
};

class OptionChecksTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(OptionChecksTest, FailWithTheirMessage) {
    const CheckCase& c = GetParam();
    CommandLineOptions options = applied(c.arguments);
    const auto check = [&] {
        // No ports are present, so each row passes or fails on its options alone.
        listPortsForLog(options, [] { return PortNameSet{}; });
        checkImageOption(options);
    };
    if (*c.message == '\0') {
        EXPECT_NO_THROW(check());
        return;
    }
    // The exception's type carries the usage flag: CommandLineError for a usage mistake,
    // std::runtime_error for the missing image.
    try {
        check();
        ADD_FAILURE() << "no failure, expected " << c.message;
    } catch (const CommandLineError& e) {
        EXPECT_TRUE(c.usage);
        EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(c.usage);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A failing check also leaves its text in options.message.
    EXPECT_EQ(options.message, c.message);
}

// The last row names this source tree's CMakeLists.txt as a file that exists, so every check
// passes.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionChecksTest,
    ::testing::Values(CheckCase{words({"-f", "x.bin"}), "no -port", true},
                      CheckCase{words({"whatever"}), "no -port", true},
                      CheckCase{words({"-port", "-f", "x.bin"}), "no com(s)", true},
                      CheckCase{words({"-port", "COM1"}), "no -f", true},
                      CheckCase{words({"-port", "COM1", "-f"}), "input file path [] is empty", true},
                      CheckCase{words({"-port", "COM1", "-f", "/nonexistent/fw-1.bin"}),
                                "input file path [/nonexistent/fw-1.bin] is not exist", false},
                      CheckCase{words({"-port", "COM1", "-f", QV_SOURCE_DIR "/CMakeLists.txt"}), "", false}));

// 100 ports pass and the 101st fails; repeating one name shows that only the count is at fault
// here.
TEST(OptionChecks, RefusesMoreThanAHundredPorts) {
    CommandLineOptions options;
    options.portOptionSeen = true;
    options.portNames.assign(100, "COM1");
    EXPECT_NO_THROW(listPortsForLog(options, [] { return PortNameSet{}; }));
    options.portNames.push_back("COM2");
    EXPECT_THROW(listPortsForLog(options, [] { return PortNameSet{}; }), CommandLineError);
    EXPECT_EQ(options.message, "too many com(s) [101], at most 100");
}

TEST(OptionChecks, TakesOnlyPortChoices) {
    // A choice is COM with a number from 1 to 999, or USB, in either case; a bare COM, trailing
    // letters, device paths and bare numbers are refused.
    for (const char* good : {"COM1", "com3", "COM999", "USB", "usb"}) EXPECT_TRUE(isPortChoice(good)) << good;
    for (const char* bad : {"COM0", "COM1000", "COM", "COM3x", "/dev/ttyUSB0", "3", ""})
        EXPECT_FALSE(isPortChoice(bad)) << bad;

    // The first name that is no port choice is named in the message.
    CommandLineOptions options = applied(words({"-port", "COM3", "ttyS0"}));
    EXPECT_THROW(listPortsForLog(options, [] { return PortNameSet{}; }), CommandLineError);
    EXPECT_EQ(options.message, "bad com name [ttyS0]");
}

TEST(OptionChecks, GivesEveryPortItsOneSpelling) {
    // Names are rewritten in place to capitals without leading zeros: com3 and COM03 both become
    // COM3, Com010 becomes COM10.
    CommandLineOptions options = applied(words({"-port", "COM3", "com3", "COM03", "Com010", "usb", "USB"}));
    listPortsForLog(options, [] { return PortNameSet{}; });
    // Values are kept last first.
    EXPECT_EQ(options.portNames, words({"USB", "USB", "COM10", "COM3", "COM3", "COM3"}));
}

class CommandLineLogTest : public TempProgramDirTest {};

// With only the program name the run is window mode: parseCommandLine returns false and the log
// holds only the line written when it was opened.
TEST_F(CommandLineLogTest, NoArgumentsIsWindowModeAndLogsNothing) {
    CommandLineOptions options;
    EXPECT_FALSE(parseCommandLine(options, words({"tool"})));
    EXPECT_FALSE(options.commandLineMode);
    EXPECT_EQ(readLog(), "file log\n");
}

// Each argument, the program name included, is logged followed by a tab, with the space inside "a
// b.bin" kept.
TEST_F(CommandLineLogTest, EchoesEveryArgumentOnOneLine) {
    CommandLineOptions options;
    EXPECT_TRUE(parseCommandLine(options, words({"tool", "-port", "COM3", "-f", "a b.bin"})));
    EXPECT_TRUE(options.commandLineMode);
    EXPECT_EQ(readLog(), "file log\nall command param:tool\t-port\tCOM3\t-f\ta b.bin\t\n");
}

TEST_F(CommandLineLogTest, ListsThePresentPortsBetweenItsMarkers) {
    CommandLineOptions options = applied(words({"-port", "COM3"}));
    // Present ports are listed by their number, COM3 before COM10, not in the order given.
    listPortsForLog(options, [] { return PortNameSet{"COM10", "COM3"}; });
    EXPECT_EQ(readLog(), "file log\nprint coms start:\nCOM3\nCOM10\nprint coms end:\n");  // by number
}

}  // namespace
}  // namespace qv
