/*
 * Checks the SHA-256 code against known-answer vectors, against input fed in pieces that cross
 * block boundaries, and against the padding cases around one block. It also checks sha256OfFile:
 * that it streams a whole file, the error it gives when a path cannot be opened, and that a kept
 * digest follows changes to the file. Digests are compared as upper-case hex text.
 */
#include "image/sha256.h"

#include "image/checksums.h"
#include "image/text_helpers.h"
#include "image_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace qv {
namespace {

std::string hexOf(const Sha256Digest& digest) { return hexText(digest.data(), digest.size()); }

std::string sha256Text(const std::string& message) {
    return hexOf(sha256(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

TEST(Sha256, Fips180Vectors) {
    EXPECT_EQ(sha256Text("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(sha256Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
    EXPECT_EQ(sha256Text(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

// 1,000,000 = 1003 × 997 + 9, so the last update carries 9 bytes. Since 997 is not a multiple of
// the 64-byte block, almost every call leaves a partial block that the next call must complete.
TEST(Sha256, OneMillionAFedInUnevenPieces) {
    const std::string piece(997, 'a');
    Sha256 hash;
    std::size_t left = 1'000'000;
    while (left > 0) {
        const std::size_t n = std::min(left, piece.size());
        hash.update(reinterpret_cast<const std::uint8_t*>(piece.data()), n);
        left -= n;
    }
    EXPECT_EQ(hexOf(hash.finish()), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
}

// 55 bytes, one 0x80 byte and 8 length bytes make exactly 64. At 56 bytes the total is 65, and a
// full 64-byte message needs a whole second block of padding.
TEST(Sha256, PaddingAroundTheBlockEnd) {
    // 55 bytes fit the length in one block; 56 and 64 need a second one.
    EXPECT_EQ(sha256Text(std::string(55, 'a')), "9F4390F8D30C2DD92EC9F095B65E2B9AE9B0A925A5258E241C9F1E910F734318");
    EXPECT_EQ(sha256Text(std::string(56, 'a')), "B35439A4AC6F0948B6D6F9E3C6AF0F5F590CE20F1BDE7090EF7970686EC6738A");
    EXPECT_EQ(sha256Text(std::string(64, 'a')), "FFE054FE7AE0CB6DC65C3AF9B61D5209F439851DB43D0BA5997337DF154668EB");
}

TEST(Sha256, OfFileStreamsTheWholeFile) {
    test::TempDir dir;
    test::writeFile(dir.file("a.bin"), std::string(1'000'000, 'a'));
    EXPECT_EQ(hexOf(sha256OfFile(dir.file("a.bin"))),
              "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
    // A missing file, and a directory that opens but cannot be read.
    std::filesystem::create_directory(dir.file("folder.bin"));
    // Both paths must throw the same runtime_error text. Any other exception type escapes the
    // catch and fails the test.
    for (const char* name : {"missing.bin", "folder.bin"}) {
        try {
            sha256OfFile(dir.file(name));
            ADD_FAILURE() << name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to open the selected bin file !") << name;
        }
    }
}

TEST(Sha256, OfFileFollowsEveryChangeOfAFileWhoseDigestIsKept) {
    // The digest of a file unchanged for two seconds is kept; rewriting it in
    // place with the same size, or putting another file in its place, must
    // still give the new digest.
    test::TempDir dir;
    const std::string path = dir.file("image.bin");
    test::writeFile(path, std::string(5000, 'a'));
    // Waiting 2100 ms ages the file past the two-second window, so the second call may use the
    // kept digest. Each later file keeps the size of 5000 bytes, so only the content, or the
    // replaced file, tells them apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(hexOf(sha256OfFile(path)), sha256Text(std::string(5000, 'a')));
    EXPECT_EQ(hexOf(sha256OfFile(path)), sha256Text(std::string(5000, 'a')));

    test::writeFile(path, std::string(5000, 'b'));
    EXPECT_EQ(hexOf(sha256OfFile(path)), sha256Text(std::string(5000, 'b')));

    test::writeFile(dir.file("other.bin"), std::string(5000, 'c'));
    // rename replaces the existing image.bin, so the path now names a different file of the same
    // size.
    ASSERT_EQ(std::rename(dir.file("other.bin").c_str(), path.c_str()), 0);
    EXPECT_EQ(hexOf(sha256OfFile(path)), sha256Text(std::string(5000, 'c')));
}

}  // namespace
}  // namespace qv
