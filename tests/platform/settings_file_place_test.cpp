// Saving the settings where the file may be written but its directory may
// not take a new entry, and where the file must stay the same file.
#include "platform/file_replace.h"
#include "platform/ini_profile.h"

#include "support/small_filesystem.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

namespace qv {
namespace {

using test::TempDir;

constexpr uid_t kNobody = 65534;

// Runs `write` in a child process as an unprivileged user (root may write
// anywhere, so a locked directory locks nothing for it); in the test's own
// process when it is not root. True when `write` returned true.
bool writeUnprivileged(const std::function<bool()>& write) {
    if (::geteuid() != 0) {
        return write();
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
        ::_exit(dropped && write() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

class SettingsFilePlace : public ::testing::Test {
protected:
    void SetUp() override {
        // Reachable by the unprivileged writer.
        ::chmod(scratch.path().c_str(), 0755);
        std::filesystem::create_directory(dir);
    }
    void TearDown() override { ::chmod(dir.c_str(), 0755); }

    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            found.insert(entry.path().filename().string());
        }
        return found;
    }

    TempDir scratch;
    const std::string dir = scratch.file("station");
    const std::string ini = dir + "/QVZurazUvirer.ini";
};

TEST_F(SettingsFilePlace, AWritableFileInALockedDirectoryIsSavedInPlace) {
    test::writeFile(ini, "[S]\nsuccessCount=1\ntotalCount=1\n");
    ::chmod(ini.c_str(), 0666);
    ::chmod(dir.c_str(), 0555);  // no new entries
    const struct stat before = statOf(ini);

    EXPECT_TRUE(writeUnprivileged([&] { return writeProfileString("S", "successCount", "128", ini); }));
    EXPECT_TRUE(writeUnprivileged([&] { return writeProfileString("S", "totalCount", "130", ini); }));
    EXPECT_EQ(test::readFile(ini), "[S]\nsuccessCount=128\ntotalCount=130\n");
    const struct stat after = statOf(ini);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(names(), std::set<std::string>{"QVZurazUvirer.ini"});

    // A shorter text leaves nothing of the longer one behind.
    EXPECT_TRUE(writeUnprivileged([&] { return writeProfileString("S", "successCount", "2", ini); }));
    EXPECT_EQ(test::readFile(ini), "[S]\nsuccessCount=2\ntotalCount=130\n");

    // Where the file is missing there is nothing to rewrite: the save fails.
    ::chmod(dir.c_str(), 0755);
    std::filesystem::remove(ini);
    ::chmod(dir.c_str(), 0555);
    EXPECT_FALSE(writeUnprivileged([&] { return writeProfileString("S", "successCount", "3", ini); }));
    EXPECT_TRUE(names().empty());
}

// A full disk takes no temporary file's text, yet the settings still fit
// where they are: the counters are saved in place, nothing else changes.
TEST(SettingsOnAFullDisk, AreRewrittenInPlaceWhenTheTemporaryFileCannotBeWritten) {
    test::SmallFilesystem disk(1);
    if (!disk.isTmpfs()) GTEST_SKIP() << "needs a file system the test can fill (a tmpfs mount, as root)";
    const std::string ini = disk.file("QVZurazUvirer.ini");
    ASSERT_TRUE(writeProfileStrings("MainConfig Setting",
                                    {{"filePath", "/fw/app.bin"}, {"successCount", "0"}, {"totalCount", "0"}}, ini));
    const ino_t inode = statOf(ini).st_ino;
    disk.fill();
    const ProfileWriteResult saved =
        writeProfileStrings("MainConfig Setting", {{"successCount", "96"}, {"totalCount", "104"}}, ini);
    EXPECT_TRUE(saved) << saved.reason;
    EXPECT_EQ(test::readFile(ini), "[MainConfig Setting]\nfilePath=/fw/app.bin\nsuccessCount=96\ntotalCount=104\n");
    EXPECT_EQ(statOf(ini).st_ino, inode);
    for (const auto& entry : std::filesystem::directory_iterator(disk.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".QVZurazUvirer.ini.tmp"), std::string::npos);
    }
}

TEST_F(SettingsFilePlace, OwnerThatANewFileCouldNotGetIsKept) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs a file owned by another user";
    }
    test::writeFile(ini, "[S]\nk=old\n");
    ::chmod(ini.c_str(), 0666);
    ::chmod(dir.c_str(), 0777);  // the unprivileged writer could make a new file here
    const struct stat before = statOf(ini);

    EXPECT_TRUE(writeUnprivileged([&] { return writeProfileString("S", "k", "new", ini); }));
    EXPECT_EQ(test::readFile(ini), "[S]\nk=new\n");
    const struct stat after = statOf(ini);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(names(), std::set<std::string>{"QVZurazUvirer.ini"});
}

TEST_F(SettingsFilePlace, HardLinksStayLinked) {
    const std::string shared = scratch.file("shared.ini");
    test::writeFile(shared, "[S]\nk=old\n");
    std::filesystem::create_hard_link(shared, ini);

    ASSERT_TRUE(writeProfileString("S", "k", "new", ini));
    EXPECT_EQ(test::readFile(shared), "[S]\nk=new\n");
    EXPECT_EQ(statOf(ini).st_nlink, 2u);
}

TEST_F(SettingsFilePlace, TemporaryFilesOfKilledSavesGoAndThoseOfRunningOnesStay) {
    test::writeFile(ini, "[S]\n");
    // No process 4194304 and above can exist (the kernel's pid limit).
    const std::string dead = dir + "/.QVZurazUvirer.ini.tmp4194305_0";
    // Left by an earlier process that had this one's id.
    const std::string reused = dir + "/.QVZurazUvirer.ini.tmp" + std::to_string(::getpid()) + "_7";
    const std::string running = dir + "/.QVZurazUvirer.ini.tmp1_3";  // init lives as long as the system
    const std::string other = dir + "/.other.ini.tmp4194305_0";
    for (const std::string& path : {dead, reused, running, other}) {
        test::writeFile(path, "[S]\nk=");
    }
    removeStaleReplaceTemps(ini);
    EXPECT_EQ(names(),
              (std::set<std::string>{"QVZurazUvirer.ini", ".QVZurazUvirer.ini.tmp1_3", ".other.ini.tmp4194305_0"}));
}

}  // namespace
}  // namespace qv
