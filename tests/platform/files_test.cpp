/*
 * Tests the file helpers: programDirectory, which defaults to the running executable's folder with
 * a trailing '/' and can be overridden or reset with an empty string, and the existence, directory
 * and one-level directory-creation checks inside a TempDir.
 */
#include "platform/files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv {
namespace {

TEST(Files, ProgramDirectoryHoldsTheRunningProgram) {
    const std::string directory = programDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.back(), '/');
    // test_platform is the name of this test binary, so the default directory must be the one
    // holding the running executable.
    EXPECT_TRUE(std::filesystem::equivalent(directory + "test_platform", "/proc/self/exe"));

    // A directory given without a trailing '/' gets one added.
    setProgramDirectory("/srv/tool");
    EXPECT_EQ(programDirectory(), "/srv/tool/");
    setProgramDirectory("/srv/other/");
    EXPECT_EQ(programDirectory(), "/srv/other/");
    // An empty string drops the override and brings back the executable's directory.
    setProgramDirectory("");
    EXPECT_EQ(programDirectory(), directory);
}

TEST(Files, ExistenceAndDirectories) {
    test::TempDir dir;
    const std::string file = dir.file("a.bin");
    test::writeFile(file, "x");
    const std::string sub = dir.file("log");

    EXPECT_TRUE(fileExists(file));
    EXPECT_FALSE(isDirectory(file));
    EXPECT_TRUE(fileExists(dir.path()));
    EXPECT_TRUE(isDirectory(dir.path()));
    EXPECT_FALSE(fileExists(sub));
    EXPECT_FALSE(isDirectory(sub));
    EXPECT_FALSE(fileExists(dir.file("A.BIN")));  // names are case-sensitive

    EXPECT_TRUE(createDirectory(sub));
    EXPECT_TRUE(isDirectory(sub));
    EXPECT_FALSE(createDirectory(sub));  // already there
    EXPECT_FALSE(createDirectory(file));
    // createDirectory makes one level only, so a missing parent makes it fail.
    EXPECT_FALSE(createDirectory(dir.file("x/y")));  // one level only
}

}  // namespace
}  // namespace qv
