/*
 * Tests MainConfig loading, saveConfig and the value parsers. When the INI does not exist,
 * loadConfig writes a complete file of defaults (kFirstRunFile) and keeps its default values. When
 * the file exists, a missing key reads as zero, false or empty instead. saveConfig rewrites
 * filePath, successCount, totalCount and enableCOM in place and leaves other lines, sections and
 * comments as they were. A value longer than 4095 bytes is refused on both read and write, while
 * the other keys are still handled.
 */
#include "config/main_config.h"

#include "platform/ini_profile.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

namespace qv {
namespace {

// The test compares the written file byte for byte, so key order, the empty values and the LF line
// ends all matter.
const std::string kFirstRunFile =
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

class MainConfigFile : public ::testing::Test {
protected:
    // configPath appends the INI name directly, so dir_.path() must already end in a separator.
    std::string iniPath() const { return configPath(dir_.path()); }
    test::TempDir dir_;
};

TEST_F(MainConfigFile, FirstRunWritesEveryKeyInOrderAndKeepsTheDefaults) {
    EXPECT_EQ(iniPath(), dir_.path() + "QVZurazUvirer.ini");
    MainConfig config;
    config.loadConfig(iniPath());
    EXPECT_EQ(test::readFile(iniPath()), kFirstRunFile);

    EXPECT_EQ(config.batchSize, 4);
    EXPECT_EQ(config.timeOutMs, 5000);
    EXPECT_TRUE(config.allowChooseFile);
    EXPECT_EQ(config.downloadsGapTimeSecond, 1);
    EXPECT_FALSE(config.debug);

    // The next start reads back what the first one wrote.
    MainConfig next;
    next.batchSize = 99;
    next.loadConfig(iniPath());
    EXPECT_EQ(next.batchSize, 4);
    EXPECT_EQ(next.timeOutMs, 5000);
    EXPECT_TRUE(next.allowChooseFile);
    EXPECT_EQ(test::readFile(iniPath()), kFirstRunFile);
}

// The leftover file is deleted by loadConfig, and its partial text never reaches the INI.
TEST_F(MainConfigFile, LoadingRemovesTemporaryFilesOfKilledSaves) {
    // Left by a process that no longer runs (no process id reaches 2^22 + 1).
    const std::string stale = dir_.path() + ".QVZurazUvirer.ini.tmp4194305_3";
    test::writeFile(stale, "[MainConfig Setting]\nsucc");
    test::writeFile(iniPath(), kFirstRunFile);
    MainConfig config;
    config.loadConfig(iniPath());
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(test::readFile(iniPath()), kFirstRunFile);
}

// Because the file exists, the first-run defaults do not apply. "3000ms" reads as 3000, and "true"
// and "01" read as false, since only the exact text "1" is true.
TEST_F(MainConfigFile, MissingKeysReadAsZeroFalseOrEmpty) {
    test::writeFile(iniPath(),
                    "[MainConfig Setting]\n"
                    "timeOutMs=3000ms\n"
                    "debug=true\n"
                    "jitterBuffer=01\n"
                    "baud_is_2m=1\n"
                    "enableCOM=COM3|-|COM5\n"
                    "signAppFileName=/opt/fw/固件.sigx\n");
    MainConfig config;
    config.loadConfig(iniPath());

    EXPECT_EQ(config.batchSize, 0);  // not the default 4
    EXPECT_FALSE(config.allowChooseFile);
    EXPECT_EQ(config.downloadsGapTimeSecond, 0);
    EXPECT_EQ(config.filePath, "");
    EXPECT_EQ(config.timeOutMs, 3000);
    EXPECT_FALSE(config.debug);
    EXPECT_FALSE(config.jitterBuffer);
    EXPECT_TRUE(config.baud_is_2m);
    EXPECT_EQ(config.enableCOM, "COM3|-|COM5");
    EXPECT_EQ(config.signAppFileName, "/opt/fw/固件.sigx");
}

// The four values are given in the order filePath, successCount, totalCount, enableCOM. Each one
// replaces its own line and the key order is kept.
TEST_F(MainConfigFile, SaveWritesTheShownValuesAndLeavesTheRestAlone) {
    MainConfig config;
    config.loadConfig(iniPath());
    ASSERT_TRUE(saveConfig(iniPath(), {"/data/固件 v2.bin", "17", "20", "COM3|-|-|COM7"}));

    std::string expected = kFirstRunFile;
    auto replace = [&](const std::string& from, const std::string& to) {
        expected.replace(expected.find(from), from.size(), to);
    };
    replace("filePath=\n", "filePath=/data/固件 v2.bin\n");
    replace("successCount=0\n", "successCount=17\n");
    replace("totalCount=0\n", "totalCount=20\n");
    replace("enableCOM=\n", "enableCOM=COM3|-|-|COM7\n");
    EXPECT_EQ(test::readFile(iniPath()), expected);

    MainConfig reloaded;
    reloaded.loadConfig(iniPath());
    EXPECT_EQ(reloaded.filePath, "/data/固件 v2.bin");
    EXPECT_EQ(reloaded.successCount, 17);
    EXPECT_EQ(reloaded.totalCount, 20);
    EXPECT_EQ(reloaded.enableCOM, "COM3|-|-|COM7");
    EXPECT_EQ(reloaded.batchSize, 4);
}

TEST_F(MainConfigFile, SaveKeepsOtherSectionsAndComments) {
    const std::string before =
        "; set up by the line supervisor\n"
        "[MainConfig Setting]\n"
        "successCount=1\n"
        "ExtraDownloadFile1Info=a.bin|0|0|0x1000\n"
        "[Other]\n"
        "successCount=keep\n";
    test::writeFile(iniPath(), before);
    ASSERT_TRUE(saveConfig(iniPath(), {"x.bin", "2", "3", "-"}));
    EXPECT_EQ(getProfileString("Other", "successCount", "", iniPath()), "keep");
    EXPECT_EQ(getProfileString(kConfigSection, "ExtraDownloadFile1Info", "", iniPath()), "a.bin|0|0|0x1000");
    EXPECT_EQ(getProfileString(kConfigSection, "successCount", "", iniPath()), "2");
    const std::string after = test::readFile(iniPath());
    // The comment line and the section header stay first, and successCount is rewritten on its own
    // line, not appended.
    EXPECT_EQ(after.rfind("; set up by the line supervisor\n[MainConfig Setting]\nsuccessCount=2\n", 0), 0u) << after;
}

// loadConfig throws after reading the rest, leaving filePath empty. saveConfig reports ok false
// with a reason, yet still writes the other three keys and leaves the existing long filePath line
// untouched.
TEST_F(MainConfigFile, AValueTooLongToReadWholeIsNeverUsedCut) {
    const std::string longPath = "/data/" + std::string(4100, 'p') + ".bin";
    test::writeFile(iniPath(), "[MainConfig Setting]\nfilePath=" + longPath + "\nbatchSize=7\nsuccessCount=3\n");
    MainConfig config;
    try {
        config.loadConfig(iniPath());
        ADD_FAILURE() << "a value longer than 4095 bytes was read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the value of filePath in " + iniPath() + " is longer than 4095 bytes");
    }
    EXPECT_EQ(config.filePath, "");  // as if the key were missing
    EXPECT_EQ(config.batchSize, 7);  // the other keys are read all the same

    // Saving leaves out what would come back cut and keeps the rest.
    const ProfileWriteResult saved = saveConfig(iniPath(), {longPath, "17", "20", "COM3"});
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.reason, "the value of filePath is longer than 4095 bytes");
    EXPECT_EQ(getProfileString(kConfigSection, "successCount", "", iniPath()), "17");
    EXPECT_EQ(getProfileString(kConfigSection, "totalCount", "", iniPath()), "20");
    EXPECT_EQ(getProfileString(kConfigSection, "enableCOM", "", iniPath()), "COM3");
    EXPECT_NE(test::readFile(iniPath()).find("filePath=" + longPath + "\n"), std::string::npos);
}

struct IntCase {
    const char* text;
    int value;
};

// The parser skips leading spaces, takes one sign, and reads decimal digits until the first
// non-digit: "1e3" gives 1 and "0x10" gives 0. Values out of range clamp to INT_MAX or INT_MIN.
TEST(ConfigValues, IntegersAreDecimalFromTheStart) {
    const IntCase cases[] = {
        {"3000ms", 3000},
        {"", 0},
        {"abc", 0},
        {"ms3000", 0},
        {"-5", -5},
        {"+7", 7},
        {" 42", 42},
        {"1e3", 1},
        {"0x10", 0},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"99999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999", INT_MIN},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(parseConfigInt(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(ConfigValues, OnlyTheTextOneIsTrue) {
    EXPECT_TRUE(parseConfigBool("1"));
    for (const char* text : {"true", "01", "0", "", "2", " 1", "1 ", "TRUE", "yes"}) {
        EXPECT_FALSE(parseConfigBool(text)) << '"' << text << '"';
    }
}

// Each row becomes one field, with "-" for an empty row, joined by "|". No rows give the empty
// string, which matches the first-run "enableCOM=".
TEST(EnableCom, JoinsRowsAndMarksEmptyOnes) {
    EXPECT_EQ(buildEnableCom({"COM3", std::nullopt, std::nullopt, "COM7"}), "COM3|-|-|COM7");
    EXPECT_EQ(buildEnableCom({"COM3", std::nullopt, "COM5"}), "COM3|-|COM5");
    EXPECT_EQ(buildEnableCom({"USB"}), "USB");
    EXPECT_EQ(buildEnableCom({std::nullopt}), "-");
    EXPECT_EQ(buildEnableCom({}), "");
}

}  // namespace
}  // namespace qv
