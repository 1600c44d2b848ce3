/*
 * Tests convertHexToBin, which turns an Intel HEX file into a binary beside it, taking data from
 * the given start address upward. Table cases build HEX text from pieces of pattern data, convert
 * it, and compare the result byte for byte with what srec_cat makes of the same records. Further
 * tests convert objcopy output and hand-built records to pin the converter's own rules: a zero
 * leading fill of at most 1024 bytes, format errors for malformed records and oversized images,
 * skipped record types, and an existing binary left as it was when conversion fails. Tests needing
 * an external tool skip when it is absent, except under CI, where they fail.
 */
#include "image/hex_to_bin.h"

#include "image_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include <sys/resource.h>

namespace qv {
namespace {

using test::Bytes;
using test::endRecord;
using test::hexRecord;
using test::linearAddressRecord;
using test::readFileBytes;
using test::TempDir;
using test::writeFile;

const std::string kFormatError = "hex file format error !";

// Returns the text of the std::runtime_error the conversion throws, or "no error"; on success the
// binary stays on disk for the caller to inspect.
std::string errorOf(const std::string& hexPath, std::uint32_t start) {
    try {
        convertHexToBin(hexPath, start);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// Asks the shell whether the tool is on PATH; a zero exit status means it is.
bool toolAvailable(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The tools are installed by the setup script; only a bare developer machine
// may lack them.
#define REQUIRE_TOOL(tool)                               \
    do {                                                 \
        if (!toolAvailable(tool)) {                      \
            if (std::getenv("CI") != nullptr) {          \
                FAIL() << tool << " is missing";         \
            }                                            \
            GTEST_SKIP() << tool << " is not installed"; \
        }                                                \
    } while (0)

// --- Against an independent converter --------------------------------------

struct Piece {
    // Absolute load address of one run of pattern data in the generated file.
    std::uint32_t address;
    std::size_t length;
};

struct HexCase {
    const char* name;
    std::uint32_t start;
    // Written after every record, so CR LF, LF alone and CR alone can each be tested.
    const char* lineEnd;
    std::size_t recordSize;
    bool segmentRecords;        // 02 records instead of 04
    std::vector<Piece> pieces;  // in file order
};

struct MadeHex {
    std::string text;
    std::uint64_t firstOffset = 0;  // of the first record reaching `start`
    bool anyAtStart = false;
};

void PrintTo(const HexCase& c, std::ostream* out) { *out << c.name; }

// Emits each piece as 00 records of at most recordSize bytes, each preceded by a 04 or 02 record
// whenever its 64 KiB bank differs from the last one written, and ends with an end record. It also
// notes, for the first record in file order whose end passes `start`, how far above `start` that
// record begins.
MadeHex makeHex(const HexCase& c, const std::string& lineEnd) {
    MadeHex made;
    // No shifted address equals 0xFFFFFFFF, so the first record always gets an address record.
    std::uint32_t bank = 0xFFFFFFFF;
    std::uint32_t seed = 1;
    for (const Piece& piece : c.pieces) {
        const Bytes data = test::patternBytes(piece.length, seed++);
        for (std::size_t done = 0; done < data.size();) {
            const std::uint32_t at = piece.address + static_cast<std::uint32_t>(done);
            std::size_t n = std::min(c.recordSize, data.size() - done);
            // Cuts records at each bank end: at 0x010FFFF0 with recordSize 16, 0x10000 - 0xFFF0 =
            // 16 bytes fit and the next record opens a new bank.
            n = std::min<std::size_t>(n, 0x10000 - (at & 0xFFFF));
            if ((at >> 16) != bank) {
                bank = at >> 16;
                // A segment of bank << 12 has base (bank << 12) * 16 = bank << 16, so both record
                // kinds address the same bank; bank 1 gives segment 0x1000 and base 0x10000.
                made.text += (c.segmentRecords ? test::segmentAddressRecord(static_cast<std::uint16_t>(bank << 12))
                                               : linearAddressRecord(static_cast<std::uint16_t>(bank))) +
                             lineEnd;
            }
            made.text += hexRecord(0x00, static_cast<std::uint16_t>(at & 0xFFFF),
                                   Bytes(data.begin() + static_cast<std::ptrdiff_t>(done),
                                         data.begin() + static_cast<std::ptrdiff_t>(done + n))) +
                         lineEnd;
            if (!made.anyAtStart && at + n > c.start) {
                made.anyAtStart = true;
                // A record straddling `start` gives 0; one wholly above gives its distance, e.g.
                // 16 for a piece at kImageBaseAddress + 16, even if a later record lies lower.
                made.firstOffset = std::max(at, c.start) - c.start;
            }
            done += n;
        }
    }
    made.text += endRecord() + lineEnd;
    return made;
}

// srec_cat's image of `hexPath`: what lies at or above `start` moved to
// offset 0, the holes before `firstOffset` zeroed (our leading fill) and the
// remaining ones 0xFF. Empty when srec_cat fails.
Bytes srecCatImage(const TempDir& dir, const std::string& hexPath, std::uint32_t start, std::uint64_t firstOffset) {
    char startText[16];
    std::snprintf(startText, sizeof startText, "0x%08X", start);
    // -crop keeps addresses from start up to 2^32, and -offset -start moves them down to offset 0.
    const std::string input = "'" + hexPath + "' -Intel -crop " + startText + " 0x100000000 -offset -" + startText;
    std::string command = "srec_cat " + input;
    // The zero fill comes first, so it takes the holes below firstOffset before the 0xFF fill
    // takes the rest; srec_cat fills only holes, never data.
    if (firstOffset > 0) {
        command += " -fill 0x00 0 " + std::to_string(firstOffset);
    }
    // -over limits the 0xFF fill to the span of the cropped, shifted input, so the image ends at
    // its last data byte.
    command += " -fill 0xFF -over '(' " + input + " ')' -o '" + dir.file("theirs.bin") + "' -binary 2>'" +
               dir.file("srec_cat.err") + "'";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << test::readFile(dir.file("srec_cat.err"));
        return {};
    }
    return readFileBytes(dir.file("theirs.bin"));
}

class HexAgainstSrecCat : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexAgainstSrecCat, SameBinaryAsSrecCat) {
    REQUIRE_TOOL("srec_cat");
    const HexCase& c = GetParam();
    TempDir dir;
    const MadeHex made = makeHex(c, c.lineEnd);
    ASSERT_TRUE(made.anyAtStart);
    writeFile(dir.file("image.hex"), made.text);
    // srec_cat reads the same records with LF line ends.
    writeFile(dir.file("lf.hex"), makeHex(c, "\n").text);

    const std::string ours = convertHexToBin(dir.file("image.hex"), c.start);
    // The binary goes beside the HEX file with the extension replaced by .bin, and its path is
    // returned.
    EXPECT_EQ(ours, dir.file("image.bin"));

    const Bytes theirs = srecCatImage(dir, dir.file("lf.hex"), c.start, made.firstOffset);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(readFileBytes(ours), theirs);
}

// Cases cover CR LF, LF and CR endings, records up to 255 bytes, holes, pieces out of address
// order, data below start, bank crossings, 02 records, and a first record exactly 1024 bytes above
// start, the largest leading fill allowed.
const HexCase kHexCases[] = {
    {"CrLf16Contiguous", kImageBaseAddress, "\r\n", 16, false, {{kImageBaseAddress, 3000}}},
    {"Lf32WithHoles",
     kImageBaseAddress,
     "\n",
     32,
     false,
     {{kImageBaseAddress, 100}, {kImageBaseAddress + 104, 50}, {kImageBaseAddress + 254 + 100000, 40}}},
    {"CrOnly255LeadingFill", kImageBaseAddress, "\r", 255, false, {{kImageBaseAddress + 16, 1000}}},
    {"OutOfOrder",
     kImageBaseAddress,
     "\r\n",
     16,
     false,
     {{kImageBaseAddress + 0x200, 64}, {kImageBaseAddress, 64}, {kImageBaseAddress + 0x100, 32}}},
    {"BelowStartAnywhereAndBankCrossing",
     kImageBaseAddress,
     "\r\n",
     16,
     false,
     {{0x01000008, 0x300}, {0x010FFFF0, 32}, {0x00FF0000, 16}, {0x01000100, 16}}},
    {"SegmentRecords", 0x8000, "\r\n", 24, true, {{0x8000, 200}, {0x1FFF0, 40}, {0x12345, 10}}},
    {"FirstRecordFarUpAtTheLimit", 0x20000000, "\n", 16, false, {{0x20000400, 48}, {0x20000000, 16}}},
};

INSTANTIATE_TEST_SUITE_P(Table, HexAgainstSrecCat, ::testing::ValuesIn(kHexCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HexToBin, SegmentRecordRunningPastOffsetFFFFWrapsInItsSegmentLikeSrecCat) {
    REQUIRE_TOOL("srec_cat");
    TempDir dir;
    // Segment 0x1000 (base 0x10000): 16 bytes at offset 0x10, then 16 at
    // offset 0xFFF8 whose last 8 belong at offset 0 of the segment.
    const Bytes low = test::patternBytes(16, 1);
    const Bytes high = test::patternBytes(16, 2);
    const auto text = [&](const std::string& lineEnd) {
        return test::segmentAddressRecord(0x1000) + lineEnd + hexRecord(0x00, 0x0010, low) + lineEnd +
               hexRecord(0x00, 0xFFF8, high) + lineEnd + endRecord() + lineEnd;
    };
    writeFile(dir.file("seg.hex"), text("\r\n"));
    writeFile(dir.file("lf.hex"), text("\n"));

    // Expected from offset 0: the wrapped last 8 bytes of `high`, zeros up to the first record at
    // 0x10, `low`, 0xFF holes, then the first 8 bytes of `high` at 0xFFF8, 0x10000 bytes in all.
    Bytes expected(0x10000, 0xFF);
    std::copy(high.begin() + 8, high.end(), expected.begin());
    std::fill(expected.begin() + 8, expected.begin() + 0x10, 0x00);  // the leading fill
    std::copy(low.begin(), low.end(), expected.begin() + 0x10);
    std::copy(high.begin(), high.begin() + 8, expected.begin() + 0xFFF8);

    const Bytes ours = readFileBytes(convertHexToBin(dir.file("seg.hex"), 0x10000));
    EXPECT_EQ(ours, expected);
    // firstOffset is 0x10 because the first record in file order begins 16 bytes above start.
    EXPECT_EQ(ours, srecCatImage(dir, dir.file("lf.hex"), 0x10000, 0x10));
}

TEST(HexToBin, ObjcopyOutputConverts) {
    REQUIRE_TOOL("objcopy");
    TempDir dir;
    const Bytes image = test::patternBytes(70'000, 7);  // crosses a 64 KiB bank
    test::writeFile(dir.file("blob.raw"), image);
    // The blob is loaded at 0x01000200 and converted from kImageBaseAddress, yet the whole blob is
    // expected back unchanged, so the two addresses must coincide.
    const std::string command = "objcopy -I binary -O ihex --change-addresses 0x01000200 '" + dir.file("blob.raw") +
                                "' '" + dir.file("app.hex") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readFileBytes(convertHexToBin(dir.file("app.hex"), kImageBaseAddress)), image);
}

// --- Our own rules ---------------------------------------------------------

TEST(HexToBin, LeadingZeroFillUpTo1024Bytes) {
    TempDir dir;
    const Bytes data = {1, 2, 3, 4};
    writeFile(dir.file("ok.hex"), test::hexFileOf(kImageBaseAddress + 1024, data));
    // The gap below the first record is filled with 0x00, not 0xFF.
    Bytes expected(1024, 0x00);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(readFileBytes(convertHexToBin(dir.file("ok.hex"), kImageBaseAddress)), expected);

    writeFile(dir.file("far.hex"), test::hexFileOf(kImageBaseAddress + 1025, data));
    // One byte further, 1025, is a format error.
    EXPECT_EQ(errorOf(dir.file("far.hex"), kImageBaseAddress), kFormatError);
}

TEST(HexToBin, MalformedRecordsAreFormatErrors) {
    const std::string good = hexRecord(0x00, 0x0200, {0x11, 0x22, 0x33, 0x44});
    std::string badSum = good;
    // Changes the last digit, part of the checksum byte, so the sum no longer matches.
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    std::string badDigit = good;
    // Index 10 is the second digit of the first data byte: ':' at 0, count at 1-2, address at 3-6,
    // type at 7-8.
    badDigit[10] = 'G';
    const std::string cases[] = {
        badSum,
        badDigit,
        good.substr(0, good.size() - 2),            // short line
        good.substr(0, 9) + "55" + good.substr(9),  // longer than its count
        good.substr(1),                             // no ':'
        "x" + good,                                 // text before ':'
        hexRecord(0x04, 0, {0x01}),                 // 04 with one byte
        hexRecord(0x02, 0, {0x01, 0x02, 0x03}),     // 02 with three bytes
    };
    TempDir dir;
    for (const std::string& line : cases) {
        // Each bad line follows a valid 04 record, so the error comes from that line alone.
        writeFile(dir.file("bad.hex"), linearAddressRecord(0x0100) + "\r\n" + line + "\r\n");
        EXPECT_EQ(errorOf(dir.file("bad.hex"), kImageBaseAddress), kFormatError) << line;
    }
}

TEST(HexToBin, EndRecordStopsAndOtherTypesAreSkipped) {
    TempDir dir;
    // Types 03 and 05 are skipped, the 00 record lands at the image base (bank 0x0100, offset
    // 0x0200), and nothing after the 01 record is read, neither the 0xEF record nor the trailing
    // text.
    const std::string text = linearAddressRecord(0x0100) + "\r\n" + hexRecord(0x03, 0, {0, 0, 0x12, 0x34}) + "\r\n" +
                             hexRecord(0x00, 0x0200, {0xAB, 0xCD}) + "\r\n" +
                             hexRecord(0x05, 0, {0x01, 0x00, 0x02, 0x00}) + "\r\n" + endRecord() + "\r\n" +
                             hexRecord(0x00, 0x0202, {0xEF}) + "\r\nanything after the end\r\n";
    writeFile(dir.file("a.hex"), text);
    EXPECT_EQ(readFileBytes(convertHexToBin(dir.file("a.hex"), kImageBaseAddress)), (Bytes{0xAB, 0xCD}));
}

TEST(HexToBin, LowerCaseDigitsAndUpperCaseExtension) {
    TempDir dir;
    std::string text = test::hexFileOf(kImageBaseAddress, {0xAB, 0xCD, 0xEF});
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    writeFile(dir.file("A.HEX"), text);
    const std::string bin = convertHexToBin(dir.file("A.HEX"), kImageBaseAddress);
    // Only the extension is replaced, by lower-case .bin; the stem keeps its case.
    EXPECT_EQ(bin, dir.file("A.bin"));
    EXPECT_EQ(readFileBytes(bin), (Bytes{0xAB, 0xCD, 0xEF}));
}

TEST(HexToBin, EmptyFileGivesEmptyBinary) {
    TempDir dir;
    writeFile(dir.file("empty.hex"), "");
    const std::string bin = convertHexToBin(dir.file("empty.hex"), kImageBaseAddress);
    EXPECT_TRUE(std::filesystem::exists(bin));
    EXPECT_TRUE(readFileBytes(bin).empty());
}

// Files written by the test stop with an error at 128 MiB instead of
// filling the disk.
class FileSizeCap {
public:
    // Lowers the soft RLIMIT_FSIZE to 128 MiB and ignores SIGXFSZ, so a write past the cap fails
    // with an error instead of killing the process; the old limit and handler are saved for the
    // destructor.
    FileSizeCap() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit cap = saved_;
        cap.rlim_cur = 128u << 20;
        ::setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    // A copy would restore the saved limit and handler a second time.
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST(HexToBin, ImagesLargerThan64MiBAreFormatErrorsBeforeAnythingIsWritten) {
    // The cap must stay above kHexImageSizeLimit, or the at-limit conversion below would fail with
    // a write error.
    const FileSizeCap cap;
    TempDir dir;
    // 77 bytes whose second extended address lies 2 GiB above the first.
    const std::string farApart = dir.file("far.hex");
    std::filesystem::copy_file(QV_SOURCE_DIR "/tests/fuzz/regress/hex/extended_address_far_above_start.hex", farApart);
    ASSERT_EQ(std::filesystem::file_size(farApart), 77u);
    // A binary from an earlier run; it must still read "kept" after the failed conversion.
    writeFile(dir.file("far.bin"), "kept");

    // The last byte of a record one byte beyond the bound, and at it.
    const auto reaching = [](std::uint64_t imageSize) {
        // One two-byte record at the image base and one byte at base + imageSize - 1, so the image
        // spans exactly imageSize bytes.
        const auto last = static_cast<std::uint32_t>(kImageBaseAddress + imageSize - 1);
        return linearAddressRecord(0x0100) + "\r\n" + hexRecord(0x00, 0x0200, {1, 2}) + "\r\n" +
               linearAddressRecord(static_cast<std::uint16_t>(last >> 16)) + "\r\n" +
               hexRecord(0x00, static_cast<std::uint16_t>(last & 0xFFFF), {0x5A}) + "\r\n" + endRecord() + "\r\n";
    };
    writeFile(dir.file("over.hex"), reaching(kHexImageSizeLimit + 1));
    writeFile(dir.file("at.hex"), reaching(kHexImageSizeLimit));

    EXPECT_EQ(errorOf(farApart, kImageBaseAddress), kFormatError);
    EXPECT_EQ(test::readFile(dir.file("far.bin")), "kept");
    EXPECT_EQ(errorOf(dir.file("over.hex"), kImageBaseAddress), kFormatError);
    EXPECT_FALSE(std::filesystem::exists(dir.file("over.bin")));

    // The bound is inclusive: an image of exactly kHexImageSizeLimit bytes converts.
    EXPECT_EQ(errorOf(dir.file("at.hex"), kImageBaseAddress), "no error");
    EXPECT_EQ(std::filesystem::file_size(dir.file("at.bin")), kHexImageSizeLimit);
}

TEST(HexToBin, ADamagedFileLeavesTheBinaryAsItWas) {
    TempDir dir;
    writeFile(dir.file("app.bin"), "the image of the last good conversion");
    writeFile(dir.file("app.hex"), linearAddressRecord(0x0100) + "\r\n" + hexRecord(0x00, 0x0200, Bytes(16, 7)) +
                                       "\r\ngarbage\r\n" + endRecord() + "\r\n");
    EXPECT_EQ(errorOf(dir.file("app.hex"), kImageBaseAddress), kFormatError);
    // The bad line is found before app.bin is written, so the earlier binary stays.
    EXPECT_EQ(test::readFile(dir.file("app.bin")), "the image of the last good conversion");
}

TEST(HexToBin, FilesThatCannotBeOpenedOrCreated) {
    TempDir dir;
    EXPECT_EQ(errorOf(dir.file("missing.hex"), kImageBaseAddress), "Failed to open hex file !");
    writeFile(dir.file("x.hex"), test::hexFileOf(kImageBaseAddress, {1}));
    std::filesystem::create_directory(dir.file("x.bin"));
    // A directory at the output path makes creating the binary fail, with a message of its own.
    EXPECT_EQ(errorOf(dir.file("x.hex"), kImageBaseAddress), "Failed to create bin file !");
}

}  // namespace
}  // namespace qv
