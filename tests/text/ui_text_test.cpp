/*
 * Tests the uiText table and uiTextFormat in both languages, switching through the global
 * useChinese flag, which each fixture resets to English after every test. The tests pin the valid
 * indexes to 0 to 42, expect empty text outside them and check placeholder filling. A table-driven
 * test sets LC_ALL, LC_MESSAGES and LANG and checks chooseChineseFromLocale, saving and restoring
 * the three variables around every case.
 */
#include "text/ui_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qv {
namespace {

class UiText : public ::testing::Test {
protected:
    // Resetting here keeps one test's language from leaking into the next.
    void TearDown() override { useChinese = false; }
};

TEST_F(UiText, OutOfRangeIndexesGiveEmptyTextInBothLanguages) {
    for (bool chinese : {true, false}) {
        useChinese = chinese;
        // 43 is one past the last entry. The minimum int is written as -2147483647 - 1 because
        // 2147483648 does not fit an int literal.
        for (int index : {43, -1, 1000, -2147483647 - 1}) {
            EXPECT_EQ(uiText(index), "") << index;
            EXPECT_EQ(uiTextFormat(index, 3), "") << index;
        }
    }
}

TEST_F(UiText, FirstAndLastEntries) {
    useChinese = true;
    EXPECT_EQ(uiText(0), "quorvel_batch_download_tool");
    EXPECT_EQ(uiText(42), "串口[%d]还未消失,继续检测");
    useChinese = false;
    EXPECT_EQ(uiText(0), "quorvel_batch_download_tool");
    EXPECT_EQ(uiText(42), "COM port [%d] still exists, continue detecting");
}

TEST_F(UiText, FormatsFillPlaceholders) {
    useChinese = false;
    // Index 9 pads the number to two digits (3 gives COM03), while index 18 below prints 7
    // unpadded.
    EXPECT_EQ(uiTextFormat(9, 3), "COM03");
    EXPECT_EQ(uiTextFormat(23, "0a1b2c3d4e5f"),
              "Chip [0a1b2c3d4e5f] cannot be downloaded again, change channel to download again");
    EXPECT_EQ(uiTextFormat(41, 17), "Failed to open COM port [17]");
    useChinese = true;
    EXPECT_EQ(uiTextFormat(9, 3), "串口03");
    EXPECT_EQ(uiTextFormat(23, "0a1b2c3d4e5f"), "芯片【0a1b2c3d4e5f】不允许继续下载，更换通道可以重新下载");
    EXPECT_EQ(uiTextFormat(18, 7), "发现USB对应的端口:COM7");
}

TEST_F(UiText, EveryEntryExistsInBothLanguages) {
    // 42 is the last index, as the first-and-last test pins it.
    for (int index = 0; index <= 42; ++index) {
        useChinese = false;
        const std::string english = uiText(index);
        useChinese = true;
        const std::string chinese = uiText(index);
        EXPECT_FALSE(english.empty()) << index;
        EXPECT_FALSE(chinese.empty()) << index;
    }
}

// The language follows the first non-empty of LC_ALL, LC_MESSAGES, LANG.
struct LocaleCase {
    // nullopt means the variable is unset, which differs from an empty string that is set but
    // skipped.
    std::optional<std::string> lcAll, lcMessages, lang;
    bool chinese;
};

// An LC_ALL of "C" beats a Chinese LANG, and empty values pass on to the next variable. Only a
// lowercase "zh" at the start selects Chinese, so "ZH_CN" and "xzh" give English.
const LocaleCase kLocales[] = {
    {std::nullopt, std::nullopt, std::nullopt, false},
    {std::nullopt, std::nullopt, "zh_CN.UTF-8", true},
    {std::nullopt, std::nullopt, "zh_TW", true},
    {std::nullopt, std::nullopt, "en_US.UTF-8", false},
    {"C", std::nullopt, "zh_CN.UTF-8", false},
    {"", "", "zh_CN.UTF-8", true},
    {"", "en_GB.UTF-8", "zh_CN.UTF-8", false},
    {"", "zh_HK.UTF-8", "en_US.UTF-8", true},
    {"zh_SG", "en_US", "en_US", true},
    {"ZH_CN", std::nullopt, std::nullopt, false},
    {"xzh", std::nullopt, std::nullopt, false},
};

class LocaleChoice : public ::testing::TestWithParam<LocaleCase> {
protected:
    void SetUp() override {
        // The values are saved before the test body overwrites them.
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        // Variables that were unset before are unset again, not set to empty.
        for (std::size_t i = 0; i < 3; ++i) {
            set(kNames[i], saved_[i]);
        }
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

TEST_P(LocaleChoice, PicksChineseOnlyForAZhLocale) {
    const LocaleCase& c = GetParam();
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    // All three variables are set or unset in every case, so the outer environment cannot affect
    // the result.
    EXPECT_EQ(chooseChineseFromLocale(), c.chinese);
}

INSTANTIATE_TEST_SUITE_P(Table, LocaleChoice, ::testing::ValuesIn(kLocales));

}  // namespace
}  // namespace qv
