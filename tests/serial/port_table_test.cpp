/*
 * Checks how port names map to numbers and how a number resolves to a device. parsePortName
 * accepts COM in any letter case followed by 1 to 999 with no leading zero, sign or trailing
 * character, and returns 0 for anything else. portDevicePath follows the link under the program's
 * ports directory and gives an empty string unless the link reaches a character device and the
 * number is in range.
 */
#include "serial/port_table.h"

#include "serial_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace qv {
namespace {

TEST(PortName, OnlyComOneToNineHundredNinetyNine) {
    const struct {
        const char* name;
        int number;
    } cases[] = {
        {"COM1", 1},   {"COM7", 7},  {"COM10", 10}, {"COM999", 999}, {"COM0", 0}, {"COM1000", 0},
        {"COM01", 0},  {"COM-1", 0}, {"COM+1", 0},  {"COM", 0},      {"com7", 7}, {"COM7 ", 0},
        {"Com12", 12}, {"com07", 0}, {"COM7a", 0},  {"XCOM7", 0},    {"USB", 0},  {"", 0},
    };
    // Each case reports its own name on failure, so one bad entry doesn't hide the others.
    for (const auto& c : cases) EXPECT_EQ(parsePortName(c.name), c.number) << c.name;
    EXPECT_EQ(portName(42), "COM42");
    EXPECT_TRUE(isValidPortNumber(1));
    EXPECT_TRUE(isValidPortNumber(999));
    EXPECT_FALSE(isValidPortNumber(0));
    EXPECT_FALSE(isValidPortNumber(1000));
}

TEST(PortTable, ResolvesALinkToACharacterDevice) {
    test::PtyPort pty(41);
    // The pseudo-terminal helper creates ports/COM41 as a link, and resolving that link gives its
    // slave device path.
    EXPECT_EQ(portLinkPath(41), test::testProgramDirectory() + "ports/COM41");
    EXPECT_EQ(portDevicePath(41), pty.slavePath());
}

TEST(PortTable, NamesThatDoNotResolve) {
    const std::string directory = test::testProgramDirectory();
    // Missing link, dangling link, link to a regular file.
    EXPECT_EQ(portDevicePath(42), "");
    ASSERT_EQ(::symlink("/nonexistent/tty", portLinkPath(43).c_str()), 0);
    EXPECT_EQ(portDevicePath(43), "");
    const std::string plain = directory + "plain_file";
    ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(::symlink(plain.c_str(), portLinkPath(44).c_str()), 0);
    EXPECT_EQ(portDevicePath(44), "");
    // Out of range, even when a link exists by that name.
    ASSERT_EQ(::symlink("/dev/null", (directory + "ports/COM1000").c_str()), 0);
    EXPECT_EQ(portDevicePath(1000), "");
    EXPECT_EQ(portDevicePath(0), "");
    EXPECT_EQ(portDevicePath(-3), "");
    // The links and the plain file made here are removed, so later tests start without them.
    for (const char* name : {"COM43", "COM44", "COM1000"}) ::unlink((directory + "ports/" + name).c_str());
    ::unlink(plain.c_str());
}

}  // namespace
}  // namespace qv
