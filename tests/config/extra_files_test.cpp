/*
 * Tests how ExtraDownloadFile<n>Info keys are loaded from the config file into an ExtraFileList,
 * and the helpers that check and read the entries: validateExtraFile, meetsAddressRules,
 * hasExtensionIn, addExtraFile and readPiece. Each fixture test writes an INI with writeKeys, runs
 * load(), and compares the exact message, the list's size and the bytes of the files on disk. Keys
 * are read from 1 upward. A HEX source is converted to a .bin beside it before it is listed. A key
 * whose source is already listed adds no entry.
 */
#include "config/extra_files.h"

#include "image/image_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

using test::Bytes;
using test::TempDir;

// Returns what() of a thrown std::runtime_error, or the text "no error" when the call returns
// normally, so success is tested by comparing against that text. Any other exception type is not
// caught here and fails the test.
template <typename Call>
std::string errorOf(Call call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// The search restarts after the inserted text, so a replacement that contains `what` is not
// replaced again and the loop ends; for example replaced("{dir}a|{dir}b", "{dir}", "/t/") gives
// "/t/a|/t/b".
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// Every test gets a fresh temporary directory holding Param.BIN (3000 pattern bytes) and
// notes.txt. `dir` is declared before `ini` and `param`, so it already exists when their
// initializers call dir.file.
class ExtraFiles : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(dir.file("Param.BIN"), param);
        test::writeFile(dir.file("notes.txt"), "text");
    }

    // Writes the keys ExtraDownloadFile<n>Info for the given n and values;
    // "{dir}" stands for the temporary directory.
    void writeKeys(const std::vector<std::pair<int, std::string>>& keys) {
        // Lines end in CRLF, so the loader is run against that line ending; the numbers n may skip
        // values, which lets a test leave out key 1.
        std::string text = "[MainConfig Setting]\r\nbaud_is_2m=0\r\n";
        for (const auto& [n, value] : keys) {
            text += "ExtraDownloadFile" + std::to_string(n) + "Info=" + replaced(value, "{dir}", dir.path()) + "\r\n";
        }
        test::writeFile(ini, text);
    }

    std::string load() {
        return errorOf([&] { list.loadExtraFiles(ini); });
    }

    TempDir dir;
    const std::string ini = dir.file("QVZurazUvirer.ini");
    const Bytes param = test::patternBytes(3000, 5);
    // One list is reused by every load in a test, which is how the tests see whether a load clears
    // what an earlier load left.
    ExtraFileList list;
};

// Each value is written alone as key 1. Fields are checked for shape before range: "01" as the
// erase flag gives the message the test calls `format`, while "2" gives the erase-flag message.
// "FFF000" parses but fails the address rule, whereas "100000000" has nine hex digits, more than
// 32 bits hold, and gives `format`. A missing file is refused even when the erase flag is 1.
TEST_F(ExtraFiles, KeyErrors) {
    const std::string k = "配置文件中:ExtraDownloadFile1Info";
    const std::string format = k + "格式错误";
    const std::string address = k + "的起始地址取值错误";
    const struct {
        const char* value;
        std::string error;
    } cases[] = {
        {"{dir}Param.BIN", format},
        {"{dir}missing.bin|0|0|1010000|0", "[" + dir.file("missing.bin") + "]文件不存在!"},
        {"{dir}missing.bin|1|0|1020000|2000", "[" + dir.file("missing.bin") + "]文件不存在!"},
        {"|0|0|1010000|0", "[]文件不存在!"},
        {"{dir}Param.BIN|01|0|1010000|0", format},
        {"{dir}Param.BIN|2|0|1010000|0", k + "的只擦标识符取值错误"},
        {"{dir}Param.BIN|0|x|1010000|0", k + "的加密标识符取值错误"},
        {"{dir}Param.BIN|0|0", format},
        {"{dir}Param.BIN|0|0|1010000", format},
        {"{dir}Param.BIN|0|0|1010000|", format},
        {"{dir}Param.BIN|0|0|FFF000|0", address},
        {"{dir}Param.BIN|0|0||0", address},
        {"{dir}Param.BIN|0|1|1001000|0", address},
        {"{dir}Param.BIN|0|0|100000000|0", format},
        {"{dir}Param.BIN|1|0|1020000|100000000", format},
        {"{dir}Param.BIN|0|0|10I0000|0", format},
        {"{dir}Param.BIN|1|0|1020000|0", k + "填写错误[只擦标识符为1时长度不能为0]"},
        {"{dir}notes.txt|0|0|1010000|0", k + "文件类型错误"},
    };
    // The list must still be empty after each refused case, so a failing single key leaves no
    // entry behind.
    for (const auto& c : cases) {
        writeKeys({{1, c.value}});
        EXPECT_EQ(load(), c.error) << c.value;
        EXPECT_TRUE(list.empty()) << c.value;
    }
}

// A NUL byte would cut the name short on its way to the system: the
// "HEX file" would be Param.BIN itself, converted into itself and emptied.
TEST_F(ExtraFiles, NameWithANulByteNamesNoFile) {
    // The name ends in ".hex" after the NUL byte, so by its extension it would be converted.
    const std::string path = dir.file("Param.BIN") + std::string(1, '\0') + "x.hex";
    writeKeys({{1, path + "|0|0|1010000|0"}});
    // The message itself ends at the NUL byte.
    EXPECT_EQ(load(), "[" + dir.file("Param.BIN"));
    EXPECT_TRUE(list.empty());
    // Param.BIN must still hold its 3000 original bytes.
    EXPECT_EQ(test::readFileBytes(dir.file("Param.BIN")), param);
}

// The loader and meetsAddressRules must agree on every case. Traced: 0x01001000 passes unencrypted
// but fails when encrypted, 0x01008000 passes either way, and 0x01000800 and 0x00FFF000 fail.
TEST_F(ExtraFiles, AddressRules) {
    const struct {
        const char* address;
        char encrypted;
        bool valid;
    } cases[] = {
        {"00FFF000", '0', false}, {"0x01001000", '0', true}, {"01001000", '1', false},
        {"1008000", '0', true},   {"0X1008000", '1', true},  {"1000800", '0', false},
    };
    for (const auto& c : cases) {
        writeKeys({{1, std::string("{dir}Param.BIN|0|") + c.encrypted + "|" + c.address + "|0"}});
        EXPECT_EQ(load() == "no error", c.valid) << c.address << " encrypted " << c.encrypted;
        // std::stoul with base 16 accepts an optional "0x" or "0X" prefix, so the same text feeds
        // both checks.
        EXPECT_EQ(meetsAddressRules(static_cast<std::uint32_t>(std::stoul(c.address, nullptr, 16)),
                                    static_cast<std::uint8_t>(c.encrypted - '0')),
                  c.valid);
    }
}

TEST_F(ExtraFiles, EntriesInKeyOrder) {
    writeKeys({{1, "{dir}Param.BIN|0|1|1010000|0"},
               {2, "{dir}gone.bin|1|0|01020000|2000"},  // erase-only: the file need not hold anything
               {3, "{dir}Param.BIN|1|0|1030000|10"}});
    // gone.bin is created, with no bytes, before loading, because even an erase-only key is
    // refused when its file does not exist.
    test::writeFile(dir.file("gone.bin"), Bytes{});
    ASSERT_EQ(load(), "no error");
    ASSERT_EQ(list.size(), 2u);  // key 3 names the file of key 1 again

    const ExtraFileEntry& written = list[0];
    EXPECT_EQ(written.sourcePath, dir.file("Param.BIN"));
    EXPECT_EQ(written.downloadPath, dir.file("Param.BIN"));
    EXPECT_EQ(written.eraseOnly, 0);
    EXPECT_EQ(written.encrypted, 1);
    EXPECT_EQ(written.startAddress, 0x01010000u);
    EXPECT_EQ(written.length, 3000u);  // the file's size, not field 5
    EXPECT_EQ(written.digest, sha256(param.data(), param.size()));

    const ExtraFileEntry& erased = list[1];
    EXPECT_EQ(erased.eraseOnly, 1);
    EXPECT_EQ(erased.startAddress, 0x01020000u);
    // Field 5 is read as hex: "2000" gives 0x2000, which is 8192 bytes to erase.
    EXPECT_EQ(erased.length, 0x2000u);
    EXPECT_EQ(erased.downloadPath, "");
    EXPECT_EQ(erased.digest, Sha256Digest{});
}

// Only key 2 exists, so reading stops at the missing key 1 and the load succeeds with an empty
// list.
TEST_F(ExtraFiles, ListEndsAtTheFirstMissingKeyAndIsRebuiltEachTime) {
    writeKeys({{2, "{dir}Param.BIN|0|0|1010000|0"}});
    ASSERT_EQ(load(), "no error");
    EXPECT_TRUE(list.empty());

    writeKeys({{1, "{dir}Param.BIN|0|0|1010000|0"}, {2, "{dir}notes.txt|0|0|1010000|0"}});
    EXPECT_EQ(load(), "配置文件中:ExtraDownloadFile2Info文件类型错误");
    EXPECT_EQ(list.size(), 1u);  // entries before the failing key stay

    // With no keys at all the single entry from the last load is gone, so each load clears the
    // list before reading.
    writeKeys({});
    ASSERT_EQ(load(), "no error");
    EXPECT_TRUE(list.empty());
}

// Cal.HEX converts to Cal.bin in the same directory. Its data starts at 0x01010000, which equals
// the key's start address, so the 700 bytes land at offset 0. The length and digest come from the
// converted bytes.
TEST_F(ExtraFiles, HexFileIsPlacedRelativeToItsOwnStartAddress) {
    const Bytes data = test::patternBytes(700, 9);
    test::writeFile(dir.file("Cal.HEX"), test::hexFileOf(0x01010000, data));
    writeKeys({{1, "{dir}Cal.HEX|0|0|1010000|0"}});
    ASSERT_EQ(load(), "no error");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].sourcePath, dir.file("Cal.HEX"));
    EXPECT_EQ(list[0].downloadPath, dir.file("Cal.bin"));
    EXPECT_EQ(test::readFileBytes(dir.file("Cal.bin")), data);  // no fill in front
    EXPECT_EQ(list[0].length, 700u);
    EXPECT_EQ(list[0].digest, sha256(data.data(), data.size()));
}

// The HEX data covers 0x01010000 to 0x0101003F. Taken from 0x01020000 it yields no bytes, so the
// key is refused like an empty binary that is to be written.
TEST_F(ExtraFiles, AreaToBeWrittenWithNoBytesIsRefused) {
    // A start address typed above the HEX file's own addresses converts to
    // nothing; so does an empty binary. Erasing needs no bytes.
    test::writeFile(dir.file("cal.hex"), test::hexFileOf(0x01010000, test::patternBytes(64, 3)));
    test::writeFile(dir.file("empty.bin"), Bytes{});
    const std::string format = "配置文件中:ExtraDownloadFile1Info格式错误";
    for (const char* value : {"{dir}cal.hex|0|0|1020000|0", "{dir}empty.bin|0|0|1020000|40"}) {
        writeKeys({{1, value}});
        EXPECT_EQ(load(), format) << value;
        EXPECT_TRUE(list.empty()) << value;
    }
    // The same empty file is accepted when the erase flag is 1 and the length is 0x40.
    writeKeys({{1, "{dir}empty.bin|1|0|1020000|40"}});
    EXPECT_EQ(load(), "no error");
}

// The second key is recognised as the listed source before any conversion runs, so cal.bin keeps
// the first key's 700 bytes and the entry keeps 0x01010000.
TEST_F(ExtraFiles, ASecondKeyNamingTheSameHexLeavesTheListedEntrysFileAlone) {
    const Bytes data = test::patternBytes(700, 9);
    test::writeFile(dir.file("cal.hex"), test::hexFileOf(0x01010000, data));
    // Converted at 0x01020000 the second key would leave cal.bin empty.
    writeKeys({{1, "{dir}cal.hex|0|0|1010000|0"}, {2, "{dir}cal.hex|0|0|1020000|0"}});
    ASSERT_EQ(load(), "no error");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].startAddress, 0x01010000u);
    EXPECT_EQ(test::readFileBytes(dir.file("cal.bin")), data);
    EXPECT_EQ(list[0].digest, sha256(data.data(), data.size()));
}

// Here loadExtraFiles also gets the batch's main image path. Before every case all HEX files are
// rewritten and both binaries are set to "in use" text. Afterwards neither binary may have
// changed. The message names the first key that would overwrite a file. In "HEX before its
// binary's key" the conversion is refused at key 1 although a.bin is named only by key 2, so every
// key is examined before anything is converted. a.hex and a.HEX both map to a.bin.
TEST_F(ExtraFiles, NoConversionReplacesAFileInUse) {
    const std::string k1 = "配置文件中:ExtraDownloadFile1Info格式错误:转换[";
    const std::string k2 = "配置文件中:ExtraDownloadFile2Info格式错误:转换[";
    const struct {
        const char* name;
        std::string main;  // the batch's image, in {dir}
        std::vector<std::pair<int, std::string>> keys;
        std::string error;  // "{dir}" stands for the directory
        std::size_t listed;
    } cases[] = {
        {"extra HEX beside the main binary",
         "fw.bin",
         {{1, "{dir}fw.hex|0|0|1010000|0"}},
         k1 + "{dir}fw.hex]会覆盖[{dir}fw.bin]",
         0},
        {"main HEX beside an extra binary",
         "fw.hex",
         {{1, "{dir}fw.bin|0|0|1010000|0"}},
         k1 + "{dir}fw.hex]会覆盖[{dir}fw.bin]",
         0},
        {"main HEX beside an erased area's file",
         "fw.hex",
         {{1, "{dir}fw.bin|1|0|1010000|100"}},
         k1 + "{dir}fw.hex]会覆盖[{dir}fw.bin]",
         0},
        {"main HEX named as an extra HEX",
         "fw.hex",
         {{1, "{dir}fw.hex|0|0|1010000|0"}},
         k1 + "{dir}fw.hex]会覆盖[{dir}fw.hex]转换出的[{dir}fw.bin]",
         0},
        {"HEX before its binary's key",
         "app.bin",
         {{1, "{dir}a.hex|0|0|1010000|0"}, {2, "{dir}a.bin|0|0|1020000|0"}},
         k1 + "{dir}a.hex]会覆盖[{dir}a.bin]",
         0},
        {"HEX after its binary's key",
         "app.bin",
         {{1, "{dir}a.bin|0|0|1020000|0"}, {2, "{dir}a.hex|0|0|1010000|0"}},
         k2 + "{dir}a.hex]会覆盖[{dir}a.bin]",
         1},
        {"two HEX files writing one binary",
         "app.bin",
         {{1, "{dir}a.hex|0|0|1010000|0"}, {2, "{dir}a.HEX|0|0|1020000|0"}},
         k1 + "{dir}a.hex]会覆盖[{dir}a.HEX]转换出的[{dir}a.bin]",
         0},
    };
    const Bytes data = test::patternBytes(64, 2);
    for (const auto& c : cases) {
        for (const char* name : {"fw.hex", "a.hex", "a.HEX"}) {
            test::writeFile(dir.file(name), test::hexFileOf(0x01010000, data));
        }
        for (const char* name : {"fw.bin", "a.bin"}) {
            test::writeFile(dir.file(name), std::string("in use: ") + name);
        }
        writeKeys(c.keys);
        // The expected text has {dir} replaced by the temporary directory before it is compared.
        EXPECT_EQ(errorOf([&] { list.loadExtraFiles(ini, dir.file(c.main)); }), replaced(c.error, "{dir}", dir.path()))
            << c.name;
        EXPECT_EQ(list.size(), c.listed) << c.name;
        EXPECT_EQ(test::readFile(dir.file("fw.bin")), "in use: fw.bin") << c.name;
        EXPECT_EQ(test::readFile(dir.file("a.bin")), "in use: a.bin") << c.name;
    }

    // A HEX file whose binary nobody else names converts as before.
    writeKeys({{1, "{dir}a.hex|0|0|1010000|0"}});
    EXPECT_EQ(errorOf([&] { list.loadExtraFiles(ini, dir.file("fw.hex")); }), "no error");
    EXPECT_EQ(test::readFileBytes(dir.file("a.bin")), data);
}

// The checks run in order: erase flag, encrypt flag, address, zero length when erase-only, empty
// path when writing, then file type. Each case fails only at the next check. "/p.bin/1" fails the
// type check because its last full stop is inside a directory name. An erase-only entry needs no
// path.
TEST(ValidateExtraFile, FirstFailingCheckWins) {
    const auto entry = [](std::uint8_t eraseOnly, std::uint8_t encrypted, std::uint32_t address, std::uint32_t length,
                          std::string path) {
        ExtraFileEntry e;
        e.eraseOnly = eraseOnly;
        e.encrypted = encrypted;
        e.startAddress = address;
        e.length = length;
        e.sourcePath = std::move(path);
        return e;
    };
    const struct {
        ExtraFileEntry entry;
        std::string error;
    } cases[] = {
        {entry(2, 3, 0, 0, ""), "仅擦除标识:[2]异常"},
        {entry(0, 3, 0, 0, ""), "加密标识:[3]异常"},
        {entry(0, 1, 0x01001000, 4, "/p/1.bin"), "In the configuration file: The starting address of  is wrong "},
        {entry(1, 0, 0x01001000, 0, ""),
         "In the configuration file:  is incorrectly filled in [the length cannot be 0 only when "
         "the identifier is 1] "},
        {entry(1, 0, 0x01001000, 1, ""), "no error"},
        {entry(0, 0, 0x01001000, 4, ""),
         "In the configuration file:  is incorrectly filled in [only the file path cannot be "
         "empty when the identifier is 0]"},
        {entry(0, 0, 0x01001000, 4, "/p/1.txt"), "In the configuration file:  file type error "},
        {entry(0, 0, 0x01001000, 4, "/p.bin/1"), "In the configuration file:  file type error "},
        {entry(0, 1, 0x01008000, 4, "/p/1.HEX"), "no error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { validateExtraFile(c.entry); }), c.error) << c.entry.sourcePath;
    }
}

// addExtraFile validates first: 0x00800000 fails the address rule on both tries, and the list
// stays empty. It returns true when the entry is added and false when the same source path is
// already listed. Paths are compared with case, so "/tool/1.BIN" is added as a second entry.
TEST(AddExtraFile, RejectedEntriesNeverJoinTheList) {
    ExtraFileList list;
    ExtraFileEntry bad;
    bad.sourcePath = bad.downloadPath = "/tool/1.bin";
    bad.startAddress = 0x00800000;
    bad.length = 4;
    // Every chip that brings the entry is refused the same way.
    for (int chip = 0; chip < 2; ++chip) {
        EXPECT_EQ(errorOf([&] { list.addExtraFile(bad); }),
                  "In the configuration file: The starting address of  is wrong ");
        EXPECT_TRUE(list.empty());
    }

    ExtraFileEntry good = bad;
    good.startAddress = 0x01010000;
    EXPECT_TRUE(list.addExtraFile(good));
    EXPECT_FALSE(list.addExtraFile(good));  // a later chip's load brings it again
    ExtraFileEntry otherCase = good;
    otherCase.sourcePath = "/tool/1.BIN";  // another file on this system
    EXPECT_TRUE(list.addExtraFile(otherCase));
    EXPECT_EQ(list.size(), 2u);
}

// The part from the last full stop is compared without regard to case; "/p/abin" has no full stop
// and matches nothing.
TEST(HasExtensionIn, ComparesFromTheLastFullStop) {
    EXPECT_TRUE(hasExtensionIn("/p/a.HEX", {".hex", ".bin"}));
    EXPECT_TRUE(hasExtensionIn("/p/a.b.bin", {".hex", ".bin"}));
    EXPECT_FALSE(hasExtensionIn("/p/a.hex.txt", {".hex", ".bin"}));
    EXPECT_FALSE(hasExtensionIn("/p/abin", {".hex", ".bin"}));
}

// readPiece reads exactly the requested count from downloadPath at the given offset. The file has
// 1500 bytes, so 1024 + 476 fits exactly, and one byte more throws the short-data message. A file
// that cannot be opened throws the open message.
TEST(ReadPiece, ReadsAtAnOffsetAndRefusesShortFiles) {
    TempDir dir;
    const Bytes data = test::patternBytes(1500, 4);
    test::writeFile(dir.file("1.bin"), data);
    ExtraFileEntry entry;
    entry.downloadPath = dir.file("1.bin");
    Bytes out(476);
    entry.readPiece(1024, out.data(), out.size());
    EXPECT_EQ(out, Bytes(data.begin() + 1024, data.end()));

    Bytes more(477);
    EXPECT_EQ(errorOf([&] { entry.readPiece(1024, more.data(), more.size()); }),
              "step6 读取" + dir.file("1.bin") + "文件数据不足");
    entry.downloadPath = dir.file("none.bin");
    EXPECT_EQ(errorOf([&] { entry.readPiece(0, out.data(), 1); }), "step6 打开" + dir.file("none.bin") + "文件失败");
}

}  // namespace
}  // namespace qv
