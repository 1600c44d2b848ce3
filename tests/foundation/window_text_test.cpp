// The window's own texts in both languages, and the reasons of a settings
// file that could not be saved or read as the operator reads them.
#include "app/settings_reason.h"
#include "text/ui_text.h"
#include "text/window_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Each test sets the global useChinese itself. TearDown puts it back to English, so a test that
// stops midway does not leave later tests in Chinese.
class WindowTexts : public ::testing::Test {
protected:
    void TearDown() override { useChinese = false; }
};

bool hasChineseCharacter(const std::string& text) {
    // UTF-8 lead bytes of the CJK block U+4E00..U+9FFF, and of full-width
    // punctuation (U+3000.., U+FF00..).
    for (unsigned char c : text) {
        // One such byte anywhere is enough to mark the text, and plain ASCII never does.
        if (c >= 0xE3 && c <= 0xEF) return true;
    }
    return false;
}

// The printf conversions of a format, in order.
std::vector<std::string> conversions(const std::string& format) {
    std::vector<std::string> found;
    // A '%' in the last position is not reported, since no character follows it. Each conversion
    // runs from '%' to the first s, d, f or '%': "%5.1f of %s" gives "%5.1f" and "%s", and "%%"
    // gives "%%". When no such letter follows, the conversion runs to the end of the text.
    for (std::size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        std::size_t end = i + 1;
        while (end < format.size() && std::string("sdf%").find(format[end]) == std::string::npos) ++end;
        found.push_back(format.substr(i, end - i + 1));
        // Scanning resumes after the closing letter, so the second '%' of "%%" is not taken as a
        // new start.
        i = end;
    }
    return found;
}

TEST_F(WindowTexts, EveryTextExistsInBothLanguagesWithTheSameConversions) {
    // Each index below Count is read in English, then in Chinese. Their conversions must match in
    // order, so that the same printf arguments fit both.
    for (int i = 0; i < static_cast<int>(WindowText::Count); ++i) {
        const auto text = static_cast<WindowText>(i);
        useChinese = false;
        const std::string english = windowText(text);
        useChinese = true;
        const std::string chinese = windowText(text);
        EXPECT_FALSE(english.empty()) << i;
        EXPECT_FALSE(chinese.empty()) << i;
        EXPECT_FALSE(hasChineseCharacter(english)) << i << ": " << english;
        EXPECT_EQ(conversions(english), conversions(chinese)) << i << ": " << english << " / " << chinese;
    }
}

TEST_F(WindowTexts, RowLabelsAreSocketNumbersNotPortNames) {
    for (bool chinese : {false, true}) {
        useChinese = chinese;
        // The label is the same in both languages: a '#' and the number, as 9 and 100 show.
        EXPECT_EQ(windowTextFormat(WindowText::RowLabel, 9), "#9");
        EXPECT_EQ(windowTextFormat(WindowText::RowLabel, 100), "#100");
    }
}

TEST_F(WindowTexts, TheDesignsFixedRowWordsAreTranslatedForEnglishOnly) {
    const struct {
        const char* design;
        const char* english;
    } cases[] = {
        {"打开失败", "Failed: port did not open"},
        {"数据上报超时", "Failed: no reply in time"},
        {"通讯出错", "Failed: port failed or gone"},
        {"Ready", "Ready"},
        {"失败: 串口[3] step4:校验错误", "失败: 串口[3] step4:校验错误"},  // not a fixed word: kept
    };
    for (const auto& c : cases) {
        useChinese = false;
        EXPECT_EQ(operatorRowText(c.design), c.english);
        useChinese = true;
        EXPECT_EQ(operatorRowText(c.design), c.design);
    }
}

TEST_F(WindowTexts, SettingsReasonsInChineseKeepNamesPathsAndTheSystemsWords) {
    const struct {
        const char* reason;
        const char* chinese;
    } cases[] = {
        {"the value of filePath holds a line break", "filePath 的值含有换行符"},
        {"the value of enableCOM is longer than 4095 bytes", "enableCOM 的值超过 4095 字节"},
        {"the value of filePath in /s/QVZurazUvirer.ini is longer than 4095 bytes",
         "/s/QVZurazUvirer.ini 中 filePath 的值超过 4095 字节"},
        {"cannot write /s/QVZurazUvirer.ini: Read-only file system",
         "无法写入 /s/QVZurazUvirer.ini: Read-only file system"},
        {"the value of filePath holds a line break; cannot read /s/a.ini: Permission denied",
         "filePath 的值含有换行符; 无法读取 /s/a.ini: Permission denied"},
        {"something else", "something else"},
    };
    // Names, paths, numbers and the system's error text after ':' stay as they are. Parts joined
    // by "; " are translated one by one. Unknown text, and every reason read in English, come back
    // unchanged.
    for (const auto& c : cases) {
        useChinese = true;
        EXPECT_EQ(settingsReasonText(c.reason), c.chinese);
        useChinese = false;
        EXPECT_EQ(settingsReasonText(c.reason), c.reason);
    }
}

}  // namespace
}  // namespace qv
