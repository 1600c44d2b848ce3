/*
 * Tests the checksum helpers on files written into a temporary directory: the 32-bit byte sum and
 * its text form, the sum of a HEX image taken over its converted binary, the CRC-16 of a file and
 * the copy that carries it, and the file size. Each test writes its inputs first, then compares
 * results, or the text of the std::runtime_error thrown, with fixed expectations.
 */
#include "image/checksums.h"

#include "image/hex_to_bin.h"
#include "image_test_support.h"
#include "text/ui_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace qv {
namespace {

using test::Bytes;
using test::readFileBytes;
using test::TempDir;
using test::writeFile;

// Runs the call and returns what() of a std::runtime_error it throws, or "no error" when it
// returns; other exception types are not caught and fail the test.
template <typename Call>
std::string errorOf(Call call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(CheckSum, ByteSumOfTheFile) {
    TempDir dir;
    writeFile(dir.file("small.bin"), Bytes{0x01, 0x02, 0x03, 0xFF});
    // 0x01 + 0x02 + 0x03 + 0xFF = 261, which is 0x105, shown as "0X" and eight upper-case hex
    // digits.
    EXPECT_EQ(calCheckSum(dir.file("small.bin")), 261u);
    EXPECT_EQ(checkSumText(calCheckSum(dir.file("small.bin"))), "0X00000105");

    const Bytes big = test::patternBytes(4096 * 3 + 17);  // several pieces, the last short
    std::uint32_t expected = 0;
    for (auto b : big) expected += b;
    writeFile(dir.file("big.bin"), big);
    EXPECT_EQ(calCheckSum(dir.file("big.bin")), expected);

    writeFile(dir.file("empty.bin"), Bytes{});
    EXPECT_EQ(calCheckSum(dir.file("empty.bin")), 0u);
    EXPECT_EQ(checkSumText(0xDEADBEEF), "0XDEADBEEF");

    // A file that cannot be opened throws, and the message starts with the function's name.
    EXPECT_EQ(errorOf([&] { calCheckSum(dir.file("missing.bin")); }), "calCheckSum()" + uiText(26));
}

TEST(CheckSum, OfAHexImageIsTheSumOfItsConvertedBinary) {
    TempDir dir;
    // 16 bytes above the base: 16 zeros, then the data.
    test::writeFile(dir.file("app.HEX"), test::hexFileOf(kImageBaseAddress + 16, {0x10, 0x20, 0xFF}));
    // The HEX file is first converted to app.bin beside it, 16 zero bytes then the three data
    // bytes, so the sum is 0x10 + 0x20 + 0xFF = 0x12F; the zeros add nothing.
    EXPECT_EQ(imageCheckSum(dir.file("app.HEX")), 0x10u + 0x20u + 0xFFu);
    EXPECT_EQ(readFileBytes(dir.file("app.bin")).size(), 19u);

    writeFile(dir.file("app.sig"), Bytes{0xAA, 0x01});
    // A .sig file is summed as it stands: 0xAA + 0x01 = 0xAB.
    EXPECT_EQ(imageCheckSum(dir.file("app.sig")), 0xABu);
}

TEST(Crc16Copy, AppendsTheCrcMostSignificantByteFirst) {
    TempDir dir;
    test::writeFile(dir.file("digits.bin"), "123456789");
    EXPECT_EQ(fileCrc16(dir.file("digits.bin")), 0x29B1);
    const std::string copy = makeCrc16Copy(dir.file("digits.bin"));
    EXPECT_EQ(copy, dir.file("digits.tmp"));
    Bytes expected = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x29, 0xB1};
    EXPECT_EQ(readFileBytes(copy), expected);

    const Bytes kilobyte = test::patternBytes(1024);
    writeFile(dir.file("k.bin"), kilobyte);
    EXPECT_EQ(readFileBytes(makeCrc16Copy(dir.file("k.bin"))).size(), 1026u);

    writeFile(dir.file("empty.bin"), Bytes{});
    // With no bytes the CRC keeps its starting value, 0xFFFF, and the copy holds just those two
    // bytes.
    EXPECT_EQ(fileCrc16(dir.file("empty.bin")), 0xFFFF);
    EXPECT_EQ(readFileBytes(makeCrc16Copy(dir.file("empty.bin"))), (Bytes{0xFF, 0xFF}));
}

TEST(Crc16Copy, ReplacesOnlyTheFinalExtension) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("a.bin"));
    writeFile(dir.file("a.bin/app.bin"), Bytes{1, 2, 3});
    // Only the last extension of the file name is replaced; the ".bin" of the directory stays.
    EXPECT_EQ(makeCrc16Copy(dir.file("a.bin/app.bin")), dir.file("a.bin/app.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.bin/app.tmp")));

    std::filesystem::create_directory(dir.file("v1.0"));
    writeFile(dir.file("v1.0/image"), Bytes{1});
    // The dot in the directory name is no extension, so ".tmp" is appended instead.
    EXPECT_EQ(makeCrc16Copy(dir.file("v1.0/image")), dir.file("v1.0/image.tmp"));

    writeFile(dir.file("again.tmp"), Bytes{1, 2});
    // A name already ending in .tmp still gets another, and the source keeps its bytes.
    EXPECT_EQ(makeCrc16Copy(dir.file("again.tmp")), dir.file("again.tmp.tmp"));
    EXPECT_EQ(readFileBytes(dir.file("again.tmp")), (Bytes{1, 2}));
}

TEST(Crc16Copy, Errors) {
    TempDir dir;
    EXPECT_EQ(errorOf([&] { fileCrc16(dir.file("missing.bin")); }), uiText(33));
    EXPECT_EQ(errorOf([&] { makeCrc16Copy(dir.file("missing.bin")); }), uiText(33));
    // A directory opens but cannot be read: no check value over nothing.
    std::filesystem::create_directory(dir.file("folder.bin"));
    EXPECT_EQ(errorOf([&] { fileCrc16(dir.file("folder.bin")); }), uiText(33));
    writeFile(dir.file("app.bin"), Bytes{1});
    std::filesystem::create_directory(dir.file("app.tmp"));  // the copy cannot be created
    // The source reads fine but app.tmp cannot be created while a directory holds that name, which
    // gives a different message from the read failures above.
    EXPECT_EQ(errorOf([&] { makeCrc16Copy(dir.file("app.bin")); }), uiText(32));
}

TEST(FileSize, FullSizeAndMissingFile) {
    TempDir dir;
    writeFile(dir.file("five.bin"), Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(fileSize(dir.file("five.bin")), 5u);
    EXPECT_EQ(errorOf([&] { fileSize(dir.file("missing.bin")); }), "Failed to open the selected bin file !");
}

}  // namespace
}  // namespace qv
