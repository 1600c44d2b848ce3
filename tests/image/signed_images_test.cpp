/*
 * Exercises the loaders for signed images (.sig, .sigx) and for .sigx_1 containers. loadFile
 * parses a file into two leading records and the application. fillRequest then copies a record, or
 * an application packet of up to 1024 bytes, into the shared tx buffer, and every failure reaches
 * the test as the text of a std::runtime_error. The Container fixture points the program directory
 * at a scratch directory, where a container is split into tmp.sigx and numbered .bin files, and
 * restores the old directory after each test.
 */
#include "image/file_format.h"

#include "image_test_support.h"
#include "platform/files.h"
#include "support/image_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace qv {
namespace {

using test::Bytes;
using test::extraAreasPart;
using test::readFileBytes;
using test::signedFile;
using test::TempDir;
using test::writeFile;

// Runs the call and returns the runtime_error text, or "no error" if it returns normally. Other
// exception types are not caught.
template <typename Call>
std::string errorOf(Call call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Little-endian, as record lengths are stored: 1025 gives 01 04 00 00.
Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// A 6-byte record header: the 0xAA marker, the record number, then the body length.
Bytes recordHeader(std::uint8_t number, std::uint32_t length) {
    Bytes header = {0xAA, number};
    append(header, le32(length));
    return header;
}

class SignedImage : public ::testing::Test {
protected:
    std::string load(BaseFileSign& object, const std::string& path) {
        return errorOf([&] { object.loadFile(path); });
    }
    // Payload of application packet `number`. It uses selector 4 with txLength reset to 0 and is
    // read from tx[4] up to the returned length. A returned length of 0 means there is no such
    // packet.
    Bytes packet(BaseFileFormatInterface& object, int number) {
        txLength = 0;
        object.fillRequest(4, number, false, tx, txLength);
        return txLength == 0 ? Bytes{} : Bytes(tx.begin() + 4, tx.begin() + txLength);
    }

    TempDir dir;
    std::array<std::uint8_t, 1100> tx{};
    int txLength = 0;
};

// The layout traced: record 1 takes 6 + 285 = 291 bytes and record 2 takes 6 + 272 = 278 bytes,
// ending at 569. The 6-byte header of record 3 puts the application at 575. The 1500 application
// bytes make two packets, of 1024 and 476 bytes.
TEST_F(SignedImage, RecordsGoOutUnchangedAndPacketsFromOffset575) {
    const Bytes app = test::patternBytes(1500, 13);
    const Bytes record1 = test::signedKeyBlock();
    const Bytes record2 = test::imageParameterBlock(app);
    Bytes file = signedFile(app);
    append(file, {0xDE, 0xAD});  // nothing after the application is read
    writeFile(dir.file("app.sig"), file);
    writeFile(dir.file("app.sigx"), file);

    FileFormatSig sig(dir.file("app.sig"));
    FileFormatSigx sigx(dir.file("app.sigx"));
    ASSERT_EQ(load(sig, dir.file("app.sig")), "no error");
    ASSERT_EQ(load(sigx, dir.file("app.sigx")), "no error");
    for (BaseFileSign* object : {static_cast<BaseFileSign*>(&sig), static_cast<BaseFileSign*>(&sigx)}) {
        EXPECT_EQ(object->dataOffset, 575);
        EXPECT_EQ(object->dataLength, 1500);
        EXPECT_EQ(object->packetCount, 2);
        EXPECT_EQ(object->record1Length, 285u);
        EXPECT_EQ(object->record2Length, 272u);
        EXPECT_EQ(object->appLength, 1500u);
        EXPECT_EQ(Bytes(object->record1.begin(), object->record1.end()), record1);
        EXPECT_EQ(Bytes(object->record2.begin(), object->record2.end()), record2);

        // Selectors 2 and 3 append the record at the current txLength. Starting at 6, record 1
        // ends at 6 + 285 = 291; starting at 4, record 2 ends at 4 + 272 = 276.
        tx.fill(0xEE);
        txLength = 6;
        object->fillRequest(2, 1, true, tx, txLength);
        EXPECT_EQ(txLength, 291);
        EXPECT_EQ(Bytes(tx.begin() + 6, tx.begin() + 291), record1);
        txLength = 4;
        object->fillRequest(3, 1, true, tx, txLength);
        EXPECT_EQ(txLength, 276);
        EXPECT_EQ(Bytes(tx.begin() + 4, tx.begin() + 276), record2);

        EXPECT_EQ(packet(*object, 1), Bytes(app.begin(), app.begin() + 1024));
        EXPECT_EQ(packet(*object, 2), Bytes(app.begin() + 1024, app.end()));
        // tx[2..3] must hold a little-endian length equal to the 476 payload bytes plus 2.
        EXPECT_EQ(tx[2] | (tx[3] << 8), 476 + 2);
        EXPECT_TRUE(packet(*object, 3).empty());
    }
}

// An announced length of 0 gives no packets. Asking for packet 1 then sets txLength to 0, even
// though it started at 5.
TEST_F(SignedImage, EmptyApplicationLoads) {
    writeFile(dir.file("empty.sigx"), signedFile({}));
    FileFormatSigx object(dir.file("empty.sigx"));
    ASSERT_EQ(load(object, dir.file("empty.sigx")), "no error");
    EXPECT_EQ(object.dataLength, 0);
    EXPECT_EQ(object.packetCount, 0);
    txLength = 5;
    object.fillRequest(4, 1, false, tx, txLength);
    EXPECT_EQ(txLength, 0);
}

TEST_F(SignedImage, FormatErrors) {
    const std::string prefix = "检查sign文件时::";
    const std::string wrong1 = prefix + "sign文件格式有误1!\n请确认升级文件无误后后再操作";
    const std::string wrong2 = prefix + "sign文件格式有误2!\n请确认升级文件无误后后再操作";
    const std::string wrong3 = prefix + "sign文件格式有误3!\n请确认升级文件无误后后再操作";
    const Bytes good = signedFile(test::patternBytes(10));
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
        std::string error;
    };
    // Each case changes one byte of a good file. Offset 2 is the low byte of record 1's length
    // (0x11D = 285 becomes 0x11C = 284) and offset 1 is its record number. Offsets 291 and 293 are
    // record 2's marker and the low byte of its length (0x110 becomes 0x111). Offset 570 is record
    // 3's number.
    const Case cases[] = {
        {"record 1 length 284", 2, 0x1C, wrong1},     {"record 1 marker", 1, 0x02, wrong1},
        {"record 2 marker", 291, 0xAB, wrong2},       {"record 2 length", 293, 0x11, wrong2},
        {"record 3 marked AA 04", 570, 0x04, wrong3},
    };
    for (const Case& c : cases) {
        Bytes file = good;
        file[c.at] = c.value;
        writeFile(dir.file("bad.sig"), file);
        FileFormatSig object(dir.file("bad.sig"));
        EXPECT_EQ(load(object, dir.file("bad.sig")), c.error) << c.name;
    }
    // A short file is checked against zeros behind its end.
    for (const auto& [size, error] : {std::pair{std::size_t{0}, wrong1}, std::pair{std::size_t{100}, wrong2},
                                      std::pair{std::size_t{400}, wrong3}}) {
        // A 0-byte file fails at record 1. At 100 bytes, record 1's header is whole but record 2
        // at offset 291 reads as zeros. At 400 bytes, record 2 is present but record 3's header at
        // offset 569 lies past the end.
        writeFile(dir.file("cut.sig"), Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)));
        FileFormatSig cut(dir.file("cut.sig"));
        EXPECT_EQ(load(cut, dir.file("cut.sig")), error) << size;
    }

    FileFormatSig missing(dir.file("missing.sig"));
    EXPECT_EQ(load(missing, dir.file("missing.sig")),
              prefix + "打开sign文件失败!\n请关闭其他打开sign文件的程序后再操作");
}

// The announced lengths are one byte too many, one with the top bit set, and the 32-bit maximum.
// Each must be refused with an error that names the file in square brackets.
TEST_F(SignedImage, FileShorterThanItsApplicationIsRefused) {
    for (const std::uint32_t announced : {11u, 0x80000000u, 0xFFFFFFFFu}) {
        writeFile(dir.file("short.sigx"), signedFile(test::patternBytes(10), announced));
        FileFormatSigx object(dir.file("short.sigx"));
        const std::string error = load(object, dir.file("short.sigx"));
        EXPECT_NE(error.find("[" + dir.file("short.sigx") + "]"), std::string::npos) << error;
    }
}

// --- Containers ----------------------------------------------------------------

class Container : public SignedImage {
protected:
    // The split writes into the program directory, so each test redirects it to a scratch
    // directory. TearDown puts the saved directory back for later tests.
    void SetUp() override {
        savedProgramDirectory = programDirectory();
        setProgramDirectory(programDir.path());
    }
    void TearDown() override { setProgramDirectory(savedProgramDirectory); }

    std::string load(const Bytes& container) {
        writeFile(dir.file("pack.sigx_1"), container);
        object = std::make_unique<FileFormatSigx_1>(dir.file("pack.sigx_1"));
        return errorOf([&] { object->loadFile(dir.file("pack.sigx_1")); });
    }

    std::string formatError() const { return "文件格式异常,路径为:[" + dir.file("pack.sigx_1") + "]"; }

    TempDir programDir;
    std::string savedProgramDirectory;
    std::unique_ptr<FileFormatSigx_1> object;
    const Bytes app = test::patternBytes(1100, 21);
};

// Entries are {eraseOnly, encrypted, start address, length, content}. Only the signed part goes to
// tmp.sigx, which filePath then names. Extra areas go to 1.bin, 2.bin and so on, numbered from 1,
// each recorded with the SHA-256 of its content.
TEST_F(Container, SplitsIntoTmpSigxAndNumberedFiles) {
    const Bytes first = test::patternBytes(3000, 22);
    Bytes file = signedFile(app);
    append(file, extraAreasPart({{0, 0, 0x01010000, 3000, first}, {1, 1, 0x01020000, 0x2000, {}}}));
    ASSERT_EQ(load(file), "no error");

    EXPECT_EQ(object->filePath, programDir.file("tmp.sigx"));
    EXPECT_EQ(readFileBytes(programDir.file("tmp.sigx")), signedFile(app));
    EXPECT_EQ(object->dataLength, 1100);
    EXPECT_EQ(object->dataOffset, 575);
    EXPECT_EQ(packet(*object, 2), Bytes(app.begin() + 1024, app.end()));

    ASSERT_EQ(object->extraFiles.size(), 2u);
    const ExtraFileEntry& a = object->extraFiles[0];
    EXPECT_EQ(a.sourcePath, programDir.file("1.bin"));
    EXPECT_EQ(a.downloadPath, programDir.file("1.bin"));
    EXPECT_EQ(a.eraseOnly, 0);
    EXPECT_EQ(a.encrypted, 0);
    EXPECT_EQ(a.startAddress, 0x01010000u);
    EXPECT_EQ(a.length, 3000u);
    EXPECT_EQ(a.digest, sha256(first.data(), first.size()));
    EXPECT_EQ(readFileBytes(programDir.file("1.bin")), first);

    // Erase-only, body of just the placement header: an empty file.
    const ExtraFileEntry& b = object->extraFiles[1];
    EXPECT_EQ(b.eraseOnly, 1);
    EXPECT_EQ(b.encrypted, 1);
    EXPECT_EQ(b.startAddress, 0x01020000u);
    EXPECT_EQ(b.length, 0x2000u);
    EXPECT_TRUE(readFileBytes(programDir.file("2.bin")).empty());
    EXPECT_TRUE(std::filesystem::exists(programDir.file("2.bin")));
    EXPECT_EQ(b.digest, sha256(nullptr, 0));
}

// A program directory given with a trailing slash and mixed case keeps its case in both the
// tmp.sigx path and the extra file's download path.
TEST_F(Container, PathsKeepTheirCase) {
    std::filesystem::create_directory(programDir.file("Tool DIR"));
    setProgramDirectory(programDir.file("Tool DIR/"));
    Bytes file = signedFile(app);
    append(file, extraAreasPart({{0, 0, 0x01010000, 4, {1, 2, 3, 4}}}));
    ASSERT_EQ(load(file), "no error");
    EXPECT_EQ(object->filePath, programDir.file("Tool DIR/tmp.sigx"));
    ASSERT_EQ(object->extraFiles.size(), 1u);
    EXPECT_EQ(object->extraFiles[0].downloadPath, programDir.file("Tool DIR/1.bin"));
}

// A trailing record with another number (AA 07 followed by seven bytes) is not read as an extra
// part.
TEST_F(Container, WithoutExtraPartCarriesNoExtraFiles) {
    ASSERT_EQ(load(signedFile(app)), "no error");
    EXPECT_TRUE(object->extraFiles.empty());

    Bytes other = signedFile(app);
    append(other, {0xAA, 0x07, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(load(other), "no error");
    EXPECT_TRUE(object->extraFiles.empty());
}

TEST_F(Container, WrongSecondMarkerFailsAfterTheFirstFileIsWritten) {
    Bytes file = signedFile(app);
    Bytes extras = extraAreasPart({{0, 0, 0x01010000, 4, {1, 2, 3, 4}}, {0, 0, 0x01011000, 2, {5, 6}}});
    // The second file is marked AA 05 like the first.
    const std::size_t secondMarker = 7 + 6 + 14 + 1;
    ASSERT_EQ(extras[secondMarker], 0x06);
    extras[secondMarker] = 0x05;
    append(file, extras);
    EXPECT_EQ(load(file), formatError());
    // Files are written one at a time, so 1.bin already holds its content when the second header
    // is refused.
    EXPECT_EQ(readFileBytes(programDir.file("1.bin")), (Bytes{1, 2, 3, 4}));
}

TEST_F(Container, DamagedContainersAreFormatErrors) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Bytes good = signedFile(app);
    // Record 1 with a 1025-byte body, followed by the rest of a good file from record 2 on.
    Bytes longRecord1 = recordHeader(1, 1025);
    append(longRecord1, test::patternBytes(1025));
    append(longRecord1, Bytes(good.begin() + 291, good.end()));

    Bytes shortBody = signedFile(app);
    // An extra part holding one file whose body is 9 zero bytes, one byte short of the 10-byte
    // placement header.
    append(shortBody, {0xAA, 0x04, 0, 0, 0, 0, 1, 0xAA, 0x05, 9, 0, 0, 0});
    append(shortBody, Bytes(9, 0));

    Bytes cutApp = signedFile(app);
    cutApp.resize(cutApp.size() - 1);

    Bytes cutExtra = signedFile(app);
    append(cutExtra, extraAreasPart({{0, 0, 0x01010000, 8, {1, 2, 3, 4, 5, 6, 7, 8}}}));
    cutExtra.resize(cutExtra.size() - 3);

    Bytes contentShort = signedFile(app);
    append(contentShort, extraAreasPart({{0, 0, 0x01010000, 9, {1, 2, 3, 4, 5, 6, 7, 8}}}));

    Bytes emptyWriteArea = signedFile(app);
    append(emptyWriteArea, extraAreasPart({{0, 0, 0x01010000, 0, {1, 2, 3, 4}}}));

    Bytes cutExtraHeader = signedFile(app);
    // The extra-part header stops after two of its four length bytes.
    append(cutExtraHeader, {0xAA, 0x04, 0, 0});

    const Case cases[] = {
        {"record 1 body longer than 1024", longRecord1},
        {"extra body shorter than its placement header", shortBody},
        {"application shorter than announced", cutApp},
        {"extra file shorter than announced", cutExtra},
        {"write area longer than its content", contentShort},
        {"write area of 0 bytes", emptyWriteArea},
        {"extra header cut short", cutExtraHeader},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(c.bytes), formatError()) << c.name;
    }
}

TEST_F(Container, MissingRecordIsReportedByTheSignedFileCheck) {
    Bytes file = signedFile(app);
    // The error comes from checking tmp.sigx, not from the container format check, and it names
    // record 2.
    file[291 + 1] = 0x09;  // record 2 marked AA 09: left out of tmp.sigx
    EXPECT_EQ(load(file), "检查sign文件时::sign文件格式有误2!\n请确认升级文件无误后后再操作");
}

// A container that cannot be opened gives an open error with its path, which differs from the
// format error.
TEST_F(Container, UnopenableFiles) {
    object = std::make_unique<FileFormatSigx_1>(dir.file("none.sigx_1"));
    EXPECT_EQ(errorOf([&] { object->loadFile(dir.file("none.sigx_1")); }),
              "打开文件失败,路径为:[" + dir.file("none.sigx_1") + "]");
}

}  // namespace
}  // namespace qv
