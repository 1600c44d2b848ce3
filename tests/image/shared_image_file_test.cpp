#include "image/shared_image_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

Bytes readAt(const SharedImageFile& file, std::uint64_t offset, std::size_t count, bool& ok) {
    Bytes out(count);
    ok = file.readAt(offset, out.data(), count);
    return out;
}

// Small files are held in memory, large ones read through a descriptor: both
// give the bytes and the digest asked for, and refuse a range past the end.
TEST(SharedImageFile, ReadsRangesOfSmallAndLargeFiles) {
    test::TempDir dir;
    const std::size_t large = static_cast<std::size_t>(SharedImageFile::kHeldInMemoryMaxBytes) + 3000;
    for (const std::size_t size : {std::size_t{3000}, large}) {
        SCOPED_TRACE(size);
        const std::string path = dir.file("image-" + std::to_string(size) + ".bin");
        // The pattern at the end; a large file stays sparse before it.
        const Bytes tail = pattern(3000);
        {
            std::ofstream out(path, std::ios::binary);
            out.seekp(static_cast<std::streamoff>(size - 3000));
            out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
        }
        const auto file = SharedImageFile::current(path, nullptr);
        ASSERT_NE(file, nullptr);
        bool ok = false;
        EXPECT_EQ(readAt(*file, size - 3000 + 1024, 1024, ok), Bytes(tail.begin() + 1024, tail.begin() + 2048));
        EXPECT_TRUE(ok);
        readAt(*file, size - 10, 11, ok);
        EXPECT_FALSE(ok);
        readAt(*file, size + 1, 1, ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(file->digestOf(size - 3000 + 10, 2990), sha256(tail.data() + 10, 2990));
        EXPECT_EQ(file->digestOf(size - 3000 + 10, 2990), sha256(tail.data() + 10, 2990));  // kept
        EXPECT_EQ(file->digestOf(size - 10, 11), std::nullopt);
    }
}

// A held file cut short in place (written over by a copy) goes on giving the
// bytes the download started with: one download never mixes two files.
TEST(SharedImageFile, HeldFileCutShortInPlaceKeepsItsBytes) {
    test::TempDir dir;
    const std::string path = dir.file("app.bin");
    const Bytes image = pattern(4096);
    test::writeFile(path, image);
    const auto file = SharedImageFile::current(path, nullptr);
    ASSERT_NE(file, nullptr);
    std::filesystem::resize_file(path, 100);
    bool ok = false;
    EXPECT_EQ(readAt(*file, 2048, 2048, ok), Bytes(image.begin() + 2048, image.end()));
    EXPECT_TRUE(ok);
    EXPECT_EQ(file->digestOf(0, image.size()), sha256(image.data(), image.size()));
    // Looked at again, the path names a file of another size.
    EXPECT_NE(SharedImageFile::current(path, file), file);
}

// A file written just now is read again at each look, as it may change once
// more within the file system's timestamp granularity: each look gives the
// bytes there at that moment.
TEST(SharedImageFile, FileChangedJustNowIsReadAgain) {
    test::TempDir dir;
    const std::string path = dir.file("app.bin");
    const Bytes first = pattern(2048);
    test::writeFile(path, first);
    const auto file = SharedImageFile::current(path, nullptr);
    ASSERT_NE(file, nullptr);
    Bytes second = first;
    second[100] ^= 0xFF;
    test::writeFile(path, second);
    const auto again = SharedImageFile::current(path, file);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, file);
    bool ok = false;
    EXPECT_EQ(readAt(*again, 0, second.size(), ok), second);
    EXPECT_EQ(again->digestOf(0, second.size()), sha256(second.data(), second.size()));
    EXPECT_EQ(file->digestOf(0, first.size()), sha256(first.data(), first.size()));
}

}  // namespace
}  // namespace qv
