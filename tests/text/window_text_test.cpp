// The window's own texts in both languages, and the reasons of a settings
// file that could not be saved or read as the operator reads them.
#include "config/extra_files.h"
#include "image/file_format.h"
#include "image/hex_to_bin.h"
#include "support/temp_dir.h"
#include "text/notice_text.h"
#include "text/ui_text.h"
#include "text/window_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <string>
#include <vector>

namespace qv {
namespace {

class WindowTexts : public ::testing::Test {
protected:
    void TearDown() override { useChinese = false; }
};

bool hasChineseCharacter(const std::string& text) {
    // UTF-8 lead bytes of the CJK block U+4E00..U+9FFF, and of full-width
    // punctuation (U+3000.., U+FF00..).
    for (unsigned char c : text) {
        // Any byte from 0xE3 to 0xEF counts, which covers the stated ranges and some other
        // three-byte characters; ASCII never matches.
        if (c >= 0xE3 && c <= 0xEF) return true;
    }
    return false;
}

// The printf conversions of a format, in order.
std::vector<std::string> conversions(const std::string& format) {
    std::vector<std::string> found;
    // Each conversion runs from '%' to the first s, d, f or '%', so flags and widths stay inside
    // it. For example, "%02d" is one entry and "%%" another; a '%' as the last byte is not read.
    for (std::size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        std::size_t end = i + 1;
        while (end < format.size() && std::string("sdf%").find(format[end]) == std::string::npos) ++end;
        found.push_back(format.substr(i, end - i + 1));
        // Jumping past the conversion keeps the second '%' of "%%" from starting a new one.
        i = end;
    }
    return found;
}

TEST_F(WindowTexts, EveryTextExistsInBothLanguagesWithTheSameConversions) {
    // This covers every WindowText value below Count.
    for (int i = 0; i < static_cast<int>(WindowText::Count); ++i) {
        const auto text = static_cast<WindowText>(i);
        useChinese = false;
        const std::string english = windowText(text);
        useChinese = true;
        const std::string chinese = windowText(text);
        EXPECT_FALSE(english.empty()) << i;
        EXPECT_FALSE(chinese.empty()) << i;
        // Matching conversion lists mean the same arguments fit both formats.
        EXPECT_FALSE(hasChineseCharacter(english)) << i << ": " << english;
        EXPECT_EQ(conversions(english), conversions(chinese)) << i << ": " << english << " / " << chinese;
    }
}

TEST_F(WindowTexts, RowLabelsAreSocketNumbersNotPortNames) {
    for (bool chinese : {false, true}) {
        useChinese = chinese;
        // Labels are "#" and the number in both languages.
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
        // English replaces only whole fixed words and keeps any other text; Chinese returns the
        // design text unchanged.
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
    for (const auto& c : cases) {
        useChinese = true;
        // The Chinese form keeps key names, paths and the system's error text after the colon.
        // Reasons joined with "; " are translated part by part, and an unknown reason is returned
        // unchanged.
        EXPECT_EQ(settingsReasonText(c.reason), c.chinese);
        useChinese = false;
        EXPECT_EQ(settingsReasonText(c.reason), c.reason);
    }
}

// The text of the failure `action` raises.
std::string failureOf(const std::function<void()>& action) {
    // Only a std::exception is caught; any other thrown type leaves this function.
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    // This is a nonfatal failure, and the empty result then fails the later checks.
    ADD_FAILURE() << "no failure raised";
    return {};
}

TEST_F(WindowTexts, StartFailuresFromImagesAndExtraFilesReachTheOperatorInTheWindowsLanguage) {
    test::TempDir dir;
    const std::string badHex = dir.file("bad.hex");
    const std::string badSig = dir.file("bad.sig");
    const std::string image = dir.file("app.bin");
    // The file holds characters that are not hex digits after the colon.
    test::writeFile(badHex, ":zz\n");
    test::writeFile(badSig, "not a signed image");
    // A plain 64-byte binary serves as a valid extra file, so each case breaks just one part of
    // the key's value.
    test::writeFile(image, std::string(64, '\x5A'));
    const std::string key = "ExtraDownloadFile1Info";
    const struct {
        const char* what;
        std::function<void()> action;
        const char* kept;  // a name or path the translated text still holds
    } failures[] = {
        {"extra file missing", [&] { parseExtraFileKey(key, dir.file("gone.bin") + "|0|0|1000000|10"); }, "gone.bin"},
        {"extra key malformed", [&] { parseExtraFileKey(key, image); }, key.c_str()},
        {"erase-only flag", [&] { parseExtraFileKey(key, image + "|7|0|1000000|10"); }, key.c_str()},
        {"start address", [&] { parseExtraFileKey(key, image + "|0|0|10|10"); }, key.c_str()},
        {"extra file type", [&] { parseExtraFileKey(key, badSig + "|0|0|1000000|10"); }, key.c_str()},
        {"empty extra entry",
         [&] {
             ExtraFileEntry entry;
             entry.startAddress = kExtraAreaLowest;
             // A default entry with only its start address set is added to a fresh list.
             ExtraFileList().addExtraFile(entry);
         },
         ""},
        {"hex format", [&] { convertHexToBin(badHex, 0); }, ""},
        {"hex missing", [&] { convertHexToBin(dir.file("gone.hex"), 0); }, ""},
        {"signed image format", [&] { createImage(badSig, 0)->loadFile(badSig); }, ""},
    };
    for (const auto& f : failures) {
        // The raised text is the design text that operatorNoticeText translates.
        const std::string design = failureOf(f.action);
        useChinese = false;
        const std::string english = operatorNoticeText(design);
        useChinese = true;
        const std::string chinese = operatorNoticeText(design);
        EXPECT_FALSE(hasChineseCharacter(english)) << f.what << ": " << english;
        EXPECT_TRUE(hasChineseCharacter(chinese)) << f.what << ": " << chinese;
        EXPECT_NE(english.find(f.kept), std::string::npos) << f.what << ": " << english;
        EXPECT_NE(chinese.find(f.kept), std::string::npos) << f.what << ": " << chinese;
        // Every next action then throws with English selected, as the first one did.
        useChinese = false;
    }
}

TEST_F(WindowTexts, NoticesKeepEveryFieldInItsPlace) {
    const std::string design = "配置文件中:Extra1格式错误:转换[/a/x.hex]会覆盖[/a/x.bin]";
    const std::string english =
        "In the configuration file: Extra1 is malformed: converting [/a/x.hex] would "
        "overwrite [/a/x.bin]";
    useChinese = false;
    EXPECT_EQ(operatorNoticeText(design), english);
    useChinese = true;
    EXPECT_EQ(operatorNoticeText(design), design);
    // The English form is translated back to the design text, so either form gives the same
    // Chinese.
    EXPECT_EQ(operatorNoticeText(english), design);
    EXPECT_EQ(operatorNoticeText("串口[3] 其他"), "串口[3] 其他");  // unknown: as it is
}

}  // namespace
}  // namespace qv
