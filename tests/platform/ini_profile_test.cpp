/*
 * Tests the INI profile functions: getProfileString finds sections and keys without regard to
 * case, the first occurrence winning, and returns the given default otherwise, while
 * writeProfileString and writeProfileStrings change only the lines they must and put the new text
 * in place as a new file under the old name. Every fixture works in its own TempDir, and entries()
 * checks after writes that nothing but the expected names is left there. A refused write, whether
 * for a bad key, a bad value or a path that cannot be used, leaves the file as it was.
 */
#include "platform/ini_profile.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace qv {
namespace {

using test::TempDir;

class IniFileTest : public ::testing::Test {
protected:
    TempDir dir;
    // dir is declared before ini, so it exists when ini is built from it.
    std::string ini = dir.file("settings.ini");

    std::string contents() const { return test::readFile(ini); }
    // The names in the directory: shows that no temporary file is left.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    // The default "DEF" tells a missing key from one whose value is empty.
    std::string get(const std::string& section, const std::string& key) const {
        return getProfileString(section, key, "DEF", ini);
    }
};

struct Lookup {
    const char* section;
    const char* key;
    const char* expected;
};

TEST_F(IniFileTest, ReadsValuesLikeTheDesktopProfileFunctions) {
    // The header has blanks inside and around its brackets, and the lookups below use "MainConfig
    // Setting", so both are trimmed; a key before any section belongs to none.
    test::writeFile(ini,
                    "; settings of the tool\n"
                    "orphan=before any section\n"
                    "  [ MainConfig Setting ]  \n"
                    "filePath =   /tmp/a b.bin  \t\n"
                    "batchSize=4\n"
                    "Empty=\n"
                    "quoted=\"  spaced  \"\n"
                    "single='x'\n"
                    "halfquote=\"abc\n"
                    "noequals\n"
                    ";commented=1\n"
                    "#hashed=1\n"
                    "sum=a=b\n"
                    "[Other]\n"
                    "batchSize=9\n"
                    "[mainconfig setting]\n"
                    "late=yes\n"
                    "batchSize=5\n");
    // The cases show that blanks around keys and values are trimmed, matching double or single
    // quotes are taken off, a lone quote is kept, the value runs from the first '=', and a section
    // met again adds its keys while earlier ones still win.
    const Lookup cases[] = {
        {"MainConfig Setting", "filePath", "/tmp/a b.bin"},
        {"MAINCONFIG SETTING", "BATCHSIZE", "4"},  // first occurrence wins
        {"Other", "batchSize", "9"},
        {"MainConfig Setting", "Empty", ""},
        {"MainConfig Setting", "quoted", "  spaced  "},
        {"MainConfig Setting", "single", "x"},
        {"MainConfig Setting", "halfquote", "\"abc"},
        {"MainConfig Setting", "sum", "a=b"},
        {"MainConfig Setting", "late", "yes"},  // from the section's second occurrence
        {"MainConfig Setting", "noequals", "DEF"},
        {"MainConfig Setting", ";commented", "DEF"},
        {"MainConfig Setting", "#hashed", "DEF"},
        {"MainConfig Setting", "orphan", "DEF"},
        {"MainConfig Setting", "missing", "DEF"},
        {"Missing Section", "batchSize", "DEF"},
    };
    for (const Lookup& c : cases) {
        EXPECT_EQ(get(c.section, c.key), c.expected) << c.section << " / " << c.key;
    }
}

TEST_F(IniFileTest, MissingFileGivesTheDefault) {
    EXPECT_EQ(get("MainConfig Setting", "batchSize"), "DEF");
    EXPECT_EQ(getProfileString("S", "k", "", ini), "");
    EXPECT_FALSE(std::filesystem::exists(ini));  // reading never creates it
}

TEST_F(IniFileTest, ReadsCrlfFilesAndIgnoresAByteOrderMark) {
    // A UTF-8 byte order mark, CRLF line ends and a last line with no line end at all.
    test::writeFile(ini, "\xEF\xBB\xBF[S]\r\nk=v\r\nlast=end");
    EXPECT_EQ(get("S", "k"), "v");
    EXPECT_EQ(get("S", "last"), "end");
}

TEST_F(IniFileTest, AValueLongerThan4095BytesIsAnErrorNamingItsKey) {
    const std::string exact(4095, 'a');
    const std::string extraFile = std::string(4080, 'p') + ".hex|0|0|1010000|12345";  // 4103 bytes
    // The limit counts bytes, not characters: 4094 bytes plus a two-byte character make 4096.
    const std::string accented = std::string(4094, 'c') + "\xC3\xA9";                 // é ends at byte 4096
    test::writeFile(ini, "[S]\nexact=" + exact + "\nExtraDownloadFile1Info=" + extraFile + "\naccented=" + accented +
                             "\nquoted=\"" + exact + "\"\n");
    EXPECT_EQ(get("S", "exact"), exact);
    // The quoted line holds 4097 bytes of value, but with its quotes taken off it is 4095 and
    // fits.
    EXPECT_EQ(get("S", "quoted"), exact);  // the quotes are not part of the value
    for (const char* key : {"ExtraDownloadFile1Info", "accented"}) {
        // Too long a value is thrown as ProfileValueTooLong, not cut short; its key() is the key
        // as asked and its message names the file.
        try {
            get("S", key);
            ADD_FAILURE() << key << " was read";
        } catch (const ProfileValueTooLong& e) {
            EXPECT_EQ(e.key(), key);
            EXPECT_EQ(std::string(e.what()),
                      "the value of " + std::string(key) + " in " + ini + " is longer than 4095 bytes");
        }
    }
}

TEST_F(IniFileTest, WritesOnlyValuesThatReadBackWhole) {
    const std::string before = "[S]\nk=v\n";
    test::writeFile(ini, before);
    const std::string fits(4095, 'x');
    // Exactly 4095 bytes is the largest value that is written.
    ASSERT_TRUE(writeProfileString("S", "k", fits, ini));
    EXPECT_EQ(get("S", "k"), fits);

    const struct {
        std::string value;
        std::string reason;
    } refused[] = {
        {fits + "y", "the value of k is longer than 4095 bytes"},
        {std::string(4094, 'c') + "\xC3\xA9", "the value of k is longer than 4095 bytes"},
        {" /lead.bin", "the value of k would not read back as written (blanks at its ends or quotes around it)"},
        {"/trail.bin\t", "the value of k would not read back as written (blanks at its ends or quotes around it)"},
        {"'quoted'", "the value of k would not read back as written (blanks at its ends or quotes around it)"},
    };
    for (const auto& c : refused) {
        // writeProfileStrings gives the reason a write was refused, unlike writeProfileString.
        const ProfileWriteResult result = writeProfileStrings("S", {{"k", c.value}}, ini);
        EXPECT_FALSE(result.ok) << c.value;
        EXPECT_EQ(result.reason, c.reason);
        // Each refusal leaves the value stored before it.
        EXPECT_EQ(get("S", "k"), fits) << c.value;
    }
    EXPECT_EQ(entries(), std::set<std::string>{"settings.ini"});
}

TEST_F(IniFileTest, SeveralKeysGoInOneReplacementOrNotAtAll) {
    test::writeFile(ini, "[S]\r\nsuccessCount=1\r\n; note\r\ntotalCount=2\r\n");
    struct stat before {};
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);
    // Two keys are replaced in place and the new one goes after the section's last value, taking
    // the file's CRLF ends.
    ASSERT_TRUE(writeProfileStrings("S", {{"successCount", "17"}, {"totalCount", "20"}, {"added", "x"}}, ini));
    EXPECT_EQ(contents(), "[S]\r\nsuccessCount=17\r\n; note\r\ntotalCount=20\r\nadded=x\r\n");
    struct stat after {};
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    // A different inode shows the file was replaced by a new one rather than rewritten.
    EXPECT_NE(before.st_ino, after.st_ino);  // one new file holding every key

    // One entry that cannot be stored stops the whole write.
    const ProfileWriteResult refused = writeProfileStrings("S", {{"successCount", "18"}, {"totalCount", "a\nb"}}, ini);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.reason, "the value of totalCount holds a line break");
    EXPECT_EQ(get("S", "successCount"), "17");
    EXPECT_EQ(entries(), std::set<std::string>{"settings.ini"});
}

TEST_F(IniFileTest, WritingCreatesTheFileInKeyOrder) {
    // With no file yet, the section is created and keys follow in the order they were written,
    // with LF line ends; an empty value still writes "filePath=".
    ASSERT_TRUE(writeProfileString("MainConfig Setting", "filePath", "", ini));
    ASSERT_TRUE(writeProfileString("MainConfig Setting", "batchSize", "4", ini));
    ASSERT_TRUE(writeProfileString("MainConfig Setting", "timeOutMs", "5000", ini));
    EXPECT_EQ(contents(), "[MainConfig Setting]\nfilePath=\nbatchSize=4\ntimeOutMs=5000\n");
    EXPECT_EQ(entries(), std::set<std::string>{"settings.ini"});  // no temporary file left
}

// Also used for the refused cases, which leave before and after empty.
struct WriteCase {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

// Lets googletest print a case by its name.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class IniWriteTest : public IniFileTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(IniWriteTest, ChangesOnlyWhatItMust) {
    const WriteCase& c = GetParam();
    test::writeFile(ini, c.before);
    ASSERT_TRUE(writeProfileString(c.section, c.key, c.value, ini));
    EXPECT_EQ(contents(), c.after);
    // Reading back with the case's own section spelling checks that the written value comes back
    // whole.
    EXPECT_EQ(getProfileString(c.section, c.key, "DEF", ini), c.value);
    EXPECT_EQ(entries(), std::set<std::string>{"settings.ini"});
}

// The lambda names each instance after its case, so the names must be valid test names. The first
// case keeps the key's own case and spacing; new keys go after the section's last value, before
// any comment or blank line ahead of the next section; an unterminated last line gets a line end
// first; a new section takes the file's line ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWriteTest,
    ::testing::Values(
        WriteCase{"ReplacesInPlaceKeepingCrlfCommentsAndSpacing",
                  "; top comment\r\n[First]\r\nsuccessCount=1\r\n\r\n[MainConfig Setting]\r\n"
                  "  SuccessCount = 17  \r\n; keep me\r\ntotalCount=20\r\n[Last]\r\nx=y",
                  "mainconfig setting", "successCount", "18",
                  "; top comment\r\n[First]\r\nsuccessCount=1\r\n\r\n[MainConfig Setting]\r\n"
                  "  SuccessCount = 18  \r\n; keep me\r\ntotalCount=20\r\n[Last]\r\nx=y"},
        WriteCase{"ReplacesAnEmptyValue", "[S]\nenableCOM=\nz=1\n", "S", "enableCOM", "COM3|-|COM5",
                  "[S]\nenableCOM=COM3|-|COM5\nz=1\n"},
        WriteCase{"ClearsAValue", "[S]\nfilePath=/old/image.bin\n", "S", "filePath", "", "[S]\nfilePath=\n"},
        WriteCase{"AddsAKeyAfterTheSectionsLastValueInItsLineEnds",
                  "[S]\r\na=1\r\n; about the next section\r\n\r\n[T]\r\nb=2\r\n", "S", "c", "3",
                  "[S]\r\na=1\r\nc=3\r\n; about the next section\r\n\r\n[T]\r\nb=2\r\n"},
        WriteCase{"AddsAKeyToAnEmptySection", "[S]\n[T]\nb=2\n", "S", "a", "1", "[S]\na=1\n[T]\nb=2\n"},
        WriteCase{"AddsAKeyAfterAnUnterminatedLastLine", "[S]\na=1", "S", "b", "2", "[S]\na=1\nb=2\n"},
        WriteCase{"AddsASectionAtTheEnd", "[A]\r\nx=1", "B", "y", "2", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
        WriteCase{"AddsASectionToAnEmptyFile", "", "S", "k", "v", "[S]\nk=v\n"},
        WriteCase{"KeepsAByteOrderMark", "\xEF\xBB\xBF[S]\nk=old\n", "S", "k", "new", "\xEF\xBB\xBF[S]\nk=new\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(IniFileTest, RefusesWhatCannotBeOneLineAndLeavesTheFileAlone) {
    const std::string before = "[S]\nk=v\n";
    test::writeFile(ini, before);
    // Keys with '=', line breaks, only blanks, or a leading ';' or '[', an empty section name and
    // one holding ']' would not read back as one line or one key.
    const WriteCase refused[] = {
        {"value with LF", "", "S", "k", "a\nb=c", ""}, {"value with CR", "", "S", "k", "a\rb", ""},
        {"key with =", "", "S", "a=b", "1", ""},       {"key with LF", "", "S", "a\n[T]", "1", ""},
        {"empty key", "", "S", "  ", "1", ""},         {"key as a comment", "", "S", ";k", "1", ""},
        {"key as a section", "", "S", "[k]", "1", ""}, {"empty section", "", "", "k", "1", ""},
        {"section with ]", "", "S]x", "k", "1", ""},
    };
    for (const WriteCase& c : refused) {
        EXPECT_FALSE(writeProfileString(c.section, c.key, c.value, ini)) << c.name;
    }
    // Not one of the refused writes touched the file.
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(entries(), std::set<std::string>{"settings.ini"});
}

TEST_F(IniFileTest, FailsWithoutHarmWhenTheFileCannotBeReadOrWritten) {
    // A path that cannot be read as a file must not be replaced by one.
    ASSERT_TRUE(std::filesystem::create_directory(ini));
    EXPECT_FALSE(writeProfileString("S", "k", "v", ini));
    EXPECT_TRUE(std::filesystem::is_directory(ini));
    EXPECT_EQ(get("S", "k"), "DEF");

    const std::string nowhere = dir.file("missing/settings.ini");
    // A missing parent directory makes the write fail, and the parent is not created.
    EXPECT_FALSE(writeProfileString("S", "k", "v", nowhere));
    EXPECT_EQ(entries(), std::set<std::string>{"settings.ini"});
}

TEST_F(IniFileTest, KeepsPermissionsAndWritesThroughALink) {
    const std::string target = dir.file("real.ini");
    test::writeFile(target, "[S]\nk=old\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // The link is relative, so it points at real.ini in the same directory.
    std::filesystem::create_symlink("real.ini", ini);

    ASSERT_TRUE(writeProfileString("S", "k", "new", ini));
    EXPECT_TRUE(std::filesystem::is_symlink(ini));
    EXPECT_EQ(test::readFile(target), "[S]\nk=new\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask 07777 keeps all permission bits, including the set-id and sticky ones.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), (std::set<std::string>{"real.ini", "settings.ini"}));
}

TEST_F(IniFileTest, ReplacesTheFileRatherThanRewritingIt) {
    // Readers holding the old file keep seeing it whole: the new text arrives
    // as a new file under the same name.
    test::writeFile(ini, "[S]\nk=old\n");
    struct stat before {};
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);
    ASSERT_TRUE(writeProfileString("S", "k", "new", ini));
    struct stat after {};
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    // A new inode under the same name means readers that opened the old file keep its old text.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(contents(), "[S]\nk=new\n");
}

}  // namespace
}  // namespace qv
