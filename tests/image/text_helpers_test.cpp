/*
 * Checks the string helpers used to choose an image format: extracting the extension, comparing
 * without regard to case, detecting signed images by extension, and writing bytes as upper-case
 * hex.
 */
#include "image/text_helpers.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// A path with no full stop comes back whole, and a trailing full stop gives an empty extension.
TEST(TextHelpers, FileExtensionIsAfterTheLastFullStop) {
    EXPECT_EQ(fileExtension("/fw/app.v2.SIGX_1"), "SIGX_1");
    EXPECT_EQ(fileExtension("/fw/固件.hex"), "hex");
    EXPECT_EQ(fileExtension("/fw/noext"), "/fw/noext");
    EXPECT_EQ(fileExtension("/fw/app."), "");
}

TEST(TextHelpers, CaseInsensitiveComparisons) {
    EXPECT_TRUE(equalsNoCase("SigX_1", "sigx_1"));
    EXPECT_FALSE(equalsNoCase("sigx", "sigx_1"));
    EXPECT_TRUE(equalsNoCase("固件.HEX", "固件.hex"));
    EXPECT_TRUE(isInListNoCase("BIN", {"hex", "bin"}));
    EXPECT_FALSE(isInListNoCase("elf", {"hex", "bin"}));
}

TEST(TextHelpers, SignedImagesByExtension) {
    EXPECT_TRUE(isSignedImage("/a/b.SIG"));
    EXPECT_TRUE(isSignedImage("/a/b.sigx"));
    EXPECT_TRUE(isSignedImage("/a/b.Sigx_1"));
    EXPECT_FALSE(isSignedImage("/a/b.sigx_2"));
    EXPECT_FALSE(isSignedImage("/a/b.bin"));
    // The extension here is "sig/b", taken after the directory's full stop, so the path is not a
    // signed image.
    EXPECT_FALSE(isSignedImage("/a.sig/b"));
}

// This is only a suffix match: no full stop is needed before the suffix, and a string shorter than
// the suffix never matches.
TEST(TextHelpers, EndsWithNoCaseImpliesNoFullStop) {
    EXPECT_TRUE(endsWithNoCase("/fw/app.HEX", "hex"));
    EXPECT_TRUE(endsWithNoCase("/fw/ahex", "hex"));
    EXPECT_TRUE(endsWithNoCase("HEX", "hex"));
    EXPECT_FALSE(endsWithNoCase("ex", "hex"));
    EXPECT_FALSE(endsWithNoCase("/fw/app.bin", "hex"));
}

// Each byte becomes two upper-case digits with no separator, and a count of 0 gives an empty
// string.
TEST(TextHelpers, HexTextIsUpperCaseWithoutSeparators) {
    const std::uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9c};
    EXPECT_EQ(hexText(bytes, 4), "0AFF009C");
    EXPECT_EQ(hexText(bytes, 0), "");
}

}  // namespace
}  // namespace qv
