/*
 * Tests createImage and the image classes it returns, over files in a temporary directory.
 * createImage picks a class from the file extension and a series number; loadFile then reads or
 * converts the file and sets the path data come from, dataLength, packetCount and the check area;
 * fillRequest writes each step's request bytes into a caller's buffer. Q7 objects send a copy with
 * a CRC-16 appended, Q8 objects the file itself, and HEX objects first convert to a binary. Data
 * packets are read during fillRequest, so a file changed after loading shows in later packets.
 */
#include "image/file_format.h"

#include "image/checksums.h"
#include "image/hex_to_bin.h"
#include "image_test_support.h"
#include "text/ui_text.h"
#include "wire/crc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <typeinfo>
#include <unistd.h>

namespace qv {
namespace {

using test::Bytes;
using test::readFileBytes;
using test::TempDir;
using test::writeFile;

// Returns what() of a thrown std::runtime_error, or "no error".
template <typename Call>
std::string errorOf(Call call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// --- The factory -------------------------------------------------------------

struct FactoryCase {
    const char* path;
    int series;
    const std::type_info& type;
    // Expected `extension` member: the text after the last dot as written, empty for a Q7 binary.
    const char* extension;
};

TEST(CreateImage, PicksTheClassByExtensionAndSeries) {
    // Extensions match regardless of case; for .bin and .hex series 0 picks the Q7 class and 1 or
    // 5 the Q8 one, while .sig, .sigx and .sigx_1 ignore the series.
    const FactoryCase cases[] = {
        {"/fw/a.sig", 0, typeid(FileFormatSig), "sig"},
        {"/fw/a.SIG", 1, typeid(FileFormatSig), "SIG"},
        {"/fw/a.sigx", 0, typeid(FileFormatSigx), "sigx"},
        {"/fw/a.sigx_1", 1, typeid(FileFormatSigx_1), "sigx_1"},
        {"/fw/a.Sigx_1", 0, typeid(FileFormatSigx_1), "Sigx_1"},
        {"/fw/a.bin", 0, typeid(FileFormatBinQ7), ""},
        {"/fw/a.bin", 1, typeid(FileFormatBinQ8), "bin"},
        {"/fw/a.BIN", 5, typeid(FileFormatBinQ8), "BIN"},
        {"/fw/a.hex", 0, typeid(FileFormatHexQ7), "hex"},
        {"/fw/a.HEX", 1, typeid(FileFormatHexQ8), "HEX"},
    };
    for (const FactoryCase& c : cases) {
        const auto image = createImage(c.path, c.series);
        ASSERT_NE(image, nullptr);
        const BaseFileFormatInterface& object = *image;
        EXPECT_EQ(typeid(object), c.type) << c.path << " series " << c.series;
        EXPECT_EQ(image->extension, c.extension) << c.path;
        // Sizes stay zero until loadFile.
        EXPECT_EQ(image->dataLength, 0);
        EXPECT_EQ(image->packetCount, 0);
    }
    // Q7 binaries are built without the path: nothing to match in the series check.
    EXPECT_EQ(createImage("/fw/a.bin", 0)->filePath, "");
}

TEST(CreateImage, UnsupportedExtensionsAreUiText25) {
    // A dot only in a directory name, a trailing dot and an unknown suffix such as sigx_2 are all
    // unsupported.
    for (const char* path : {"/fw/a.elf", "/fw/noextension", "/fw/a.sigx_2", "/fw/a.", "/fw.bin/a"}) {
        EXPECT_EQ(errorOf([&] { createImage(path, 1); }), uiText(25)) << path;
    }
}

// --- Unsigned images ---------------------------------------------------------

class UnsignedImage : public ::testing::Test {
protected:
    void SetUp() override {
        image = test::patternBytes(2048, 3);
        writeFile(dir.file("app.bin"), image);
    }

    // Runs fillRequest for a data packet into a buffer of stale bytes.
    Bytes packet(BaseFileFormatInterface& object, int number) {
        // Stale bytes and a stale length show that step 4 writes the frame from index 0 and sets
        // txLength itself.
        tx.fill(0xEE);
        txLength = 99;
        object.fillRequest(4, number, false, tx, txLength);
        return Bytes(tx.begin(), tx.begin() + txLength);
    }

    // A data frame: 0x55, 0x04, the little-endian length n + 2, then n data bytes; n = 1024 gives
    // 1026 = 0x0402, sent as 0x02, 0x04.
    static Bytes packetOf(const Bytes& data, std::size_t from, std::size_t n) {
        Bytes expected = {0x55, 0x04, static_cast<std::uint8_t>((n + 2) & 0xFF),
                          static_cast<std::uint8_t>((n + 2) >> 8)};
        expected.insert(expected.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                        data.begin() + static_cast<std::ptrdiff_t>(from + n));
        return expected;
    }

    TempDir dir;
    Bytes image;
    // Room for a 4-byte header and a 1024-byte packet.
    std::array<std::uint8_t, 1100> tx{};
    int txLength = 0;
};

TEST_F(UnsignedImage, Q8BinarySendsTheFileInTwoPackets) {
    FileFormatBinQ8 object(dir.file("app.bin"));
    object.loadFile(dir.file("app.bin"));
    EXPECT_EQ(object.dataLength, 2048);
    EXPECT_EQ(object.packetCount, 2);
    EXPECT_EQ(object.dataOffset, 0);
    EXPECT_EQ(object.filePath, dir.file("app.bin"));
    const Sha256Digest digest = sha256(image.data(), image.size());
    // The check area starts with the SHA-256 of the file and is zero after those 32 bytes.
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), object.checkArea.begin()));
    EXPECT_TRUE(std::all_of(object.checkArea.begin() + 32, object.checkArea.end(), [](auto b) { return b == 0; }));

    EXPECT_EQ(packet(object, 1), packetOf(image, 0, 1024));
    EXPECT_EQ(packet(object, 2), packetOf(image, 1024, 1024));
    // A number past packetCount yields an empty frame.
    EXPECT_TRUE(packet(object, 3).empty());
}

TEST_F(UnsignedImage, Q7BinaryAppendsTheCrc16AsAThirdPacket) {
    FileFormatBinQ7 object;
    object.loadFile(dir.file("app.bin"));
    // Data come from app.tmp, the file plus its two CRC bytes: 2048 + 2 = 2050 bytes, three
    // packets of up to 1024.
    EXPECT_EQ(object.dataLength, 2050);
    EXPECT_EQ(object.packetCount, 3);
    EXPECT_EQ(object.filePath, dir.file("app.tmp"));
    EXPECT_EQ(object.extension, "");
    const Sha256Digest digest = sha256(image.data(), image.size());
    // The digest covers the original 2048 bytes, not the CRC.
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), object.checkArea.begin()));

    const std::uint16_t crc = crc16(image.data(), image.size());
    EXPECT_EQ(packet(object, 2), packetOf(image, 1024, 1024));
    EXPECT_EQ(packet(object, 3), (Bytes{0x55, 0x04, 0x04, 0x00, static_cast<std::uint8_t>(crc >> 8),
                                        static_cast<std::uint8_t>(crc & 0xFF)}));
    EXPECT_TRUE(packet(object, 4).empty());
}

TEST_F(UnsignedImage, Step2AppendsZerosAndStep3TheParameterBlock) {
    FileFormatBinQ8 object(dir.file("app.bin"));
    object.loadFile(dir.file("app.bin"));

    tx.fill(0xEE);
    txLength = 6;  // header and chip stage already in place
    // Step 2 appends 285 zero bytes after the 6 already there and leaves the rest of the buffer
    // alone.
    object.fillRequest(2, 1, false, tx, txLength);
    EXPECT_EQ(txLength, 6 + 285);
    EXPECT_TRUE(std::all_of(tx.begin() + 6, tx.begin() + 291, [](auto b) { return b == 0; }));
    EXPECT_EQ(tx[291], 0xEE);

    for (const bool eraseAll : {true, false}) {
        tx.fill(0xEE);
        txLength = 4;
        object.fillRequest(3, 1, eraseAll, tx, txLength);
        ASSERT_EQ(txLength, 4 + 272);
        // Step 3 appends 272 bytes: 7 zeros, the erase flag, dataLength as 32-bit little-endian,
        // the check area, then the little-endian CRC-32/MPEG-2 of all before it; 7 + 1 + 4 + 4 =
        // 16, so the check area is 256 bytes.
        Bytes block(7, 0x00);
        block.push_back(eraseAll ? 0xF0 : 0x00);
        block.insert(block.end(), {0x00, 0x08, 0x00, 0x00});  // 2048 little-endian
        block.insert(block.end(), object.checkArea.begin(), object.checkArea.end());
        const std::uint32_t crc = crc32Mpeg2(block.data(), block.size());
        block.insert(block.end(), {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                   static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)});
        EXPECT_EQ(Bytes(tx.begin() + 4, tx.begin() + 276), block) << "eraseAll " << eraseAll;
    }

    txLength = 7;
    object.fillRequest(5, 1, false, tx, txLength);
    // Step 5 adds nothing.
    EXPECT_EQ(txLength, 7);
}

TEST_F(UnsignedImage, HexImagesAreConvertedAtTheImageBase) {
    test::writeFile(dir.file("app.hex"), test::hexFileOf(kImageBaseAddress, image));

    FileFormatHexQ8 q8(dir.file("app.hex"));
    q8.loadFile(dir.file("app.hex"));
    // The HEX file is converted from kImageBaseAddress to app.bin, which the Q8 object then reads.
    EXPECT_EQ(q8.filePath, dir.file("app.bin"));
    EXPECT_EQ(q8.dataLength, 2048);
    const Sha256Digest digest = sha256(image.data(), image.size());
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), q8.checkArea.begin()));
    EXPECT_EQ(packet(q8, 2), packetOf(image, 1024, 1024));

    FileFormatHexQ7 q7(dir.file("app.hex"));
    q7.loadFile(dir.file("app.hex"));
    EXPECT_EQ(q7.filePath, dir.file("app.tmp"));
    EXPECT_EQ(q7.dataLength, 2050);
    EXPECT_EQ(q7.packetCount, 3);
    // Unlike the Q7 binary, the Q7 HEX object leaves the check area all zero.
    EXPECT_TRUE(std::all_of(q7.checkArea.begin(), q7.checkArea.end(), [](auto b) { return b == 0; }));
}

TEST_F(UnsignedImage, NothingToSendIsUiText30) {
    writeFile(dir.file("empty.bin"), Bytes{});
    // Every record lies below the image base: the binary is empty.
    test::writeFile(dir.file("boot.hex"), test::hexFileOf(0x01000000, test::patternBytes(0x200)));
    // Each class gives the same error for an empty binary and for a HEX file with nothing at or
    // above the base.
    const std::pair<std::unique_ptr<BaseFileFormatInterface>, std::string> cases[] = {
        {std::make_unique<FileFormatBinQ7>(), dir.file("empty.bin")},
        {std::make_unique<FileFormatBinQ8>(dir.file("empty.bin")), dir.file("empty.bin")},
        {std::make_unique<FileFormatHexQ7>(dir.file("boot.hex")), dir.file("boot.hex")},
        {std::make_unique<FileFormatHexQ8>(dir.file("boot.hex")), dir.file("boot.hex")},
    };
    for (const auto& [object, path] : cases) {
        EXPECT_EQ(errorOf([&] { object->loadFile(path); }), uiText(30)) << path;
    }
}

TEST_F(UnsignedImage, ImagesOfTwoGiBAreRefused) {
    {
        std::FILE* f = std::fopen(dir.file("huge.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 0x80000000 bytes is 2 GiB; both classes refuse it with a message naming the file.
        ASSERT_EQ(ftruncate(fileno(f), 0x80000000LL), 0);  // sparse: nothing is written
        std::fclose(f);
    }
    FileFormatBinQ8 q8(dir.file("huge.bin"));
    EXPECT_NE(errorOf([&] { q8.loadFile(dir.file("huge.bin")); }).find(dir.file("huge.bin")), std::string::npos);
    FileFormatBinQ7 q7;
    EXPECT_NE(errorOf([&] { q7.loadFile(dir.file("huge.bin")); }).find(dir.file("huge.bin")), std::string::npos);
}

TEST_F(UnsignedImage, PacketReadErrorsNameTheFile) {
    FileFormatBinQ8 object(dir.file("app.bin"));
    object.loadFile(dir.file("app.bin"));

    // The object still expects two packets, so packet 1 reads whole and packet 2 comes up short.
    std::filesystem::resize_file(dir.file("app.bin"), 1500);  // packet 2 is now short
    EXPECT_EQ(packet(object, 1), packetOf(image, 0, 1024));
    EXPECT_EQ(errorOf([&] { packet(object, 2); }), "step4 准备data 读取" + dir.file("app.bin") + "文件数据不足");

    std::filesystem::remove(dir.file("app.bin"));
    // With the file gone, starting again from packet 1 opens the path anew and fails.
    EXPECT_EQ(errorOf([&] { packet(object, 1); }), "step4 准备data 打开" + dir.file("app.bin") + "文件失败");
}

// One download's data come from the file it started with, through one
// descriptor for every object reading that file; data starting again from
// packet 1 come from the file the path names then.
TEST_F(UnsignedImage, DataStartingAgainComeFromAFileReplacedAtThePath) {
    FileFormatBinQ8 first(dir.file("app.bin"));
    FileFormatBinQ8 second(dir.file("app.bin"));
    first.loadFile(dir.file("app.bin"));
    second.loadFile(dir.file("app.bin"));
    EXPECT_EQ(packet(first, 1), packetOf(image, 0, 1024));

    const Bytes replacement = test::patternBytes(2048, 9);
    writeFile(dir.file("new.bin"), replacement);
    // rename replaces the path while the descriptor opened for packet 1 still reads the old file.
    std::filesystem::rename(dir.file("new.bin"), dir.file("app.bin"));
    EXPECT_EQ(packet(first, 2), packetOf(image, 1024, 1024));
    // second starts at packet 1, so it opens the path again and sees the replacement.
    EXPECT_EQ(packet(second, 1), packetOf(replacement, 0, 1024));
    // first restarting at packet 1 switches to the replacement too, and its packet 2 follows.
    EXPECT_EQ(packet(first, 1), packetOf(replacement, 0, 1024));
    EXPECT_EQ(packet(first, 2), packetOf(replacement, 1024, 1024));
}

}  // namespace
}  // namespace qv
