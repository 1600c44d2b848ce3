// The tool as an operator in the group dialout runs it, against simulated
// chips on pseudo-terminals: it runs twice in a row on the same ports, and a
// port it may not open says why.
#include "station_process.h"

#include <cstdlib>
#include <sys/stat.h>

namespace qv {
namespace {

using namespace test;

// Fixture whose tests run the tool as the ordinary user; the station directory is made either by
// SimulatedStation or by the test itself.
class OrdinaryUser : public ::testing::Test {
protected:
    // Mode 0755 on scratch and 0644 on the image let the ordinary user reach and read the
    // 3000-byte image.
    void SetUp() override {
        ::chmod(scratch.path().c_str(), 0755);
        writeFile(image, std::string(3000, '\x5a'));
        ::chmod(image.c_str(), 0644);
    }

    // Returns the tool's exit status, or -1 if it was killed by a signal or ran past 120 s; its
    // output goes to <name>.out and <name>.err.
    int runTool(std::vector<std::string> arguments, const std::string& name) {
        arguments.insert(arguments.begin(), QV_BIN_DIR "/quorvel_batch_download_tool");
        Process tool(arguments, {"QV_STATION_DIR=" + station}, scratch.file(name + ".out"),
                     scratch.file(name + ".err"));
        return tool.wait(120s);
    }
    std::string output(const std::string& name) const {
        return readFile(scratch.file(name + ".out")) + readFile(scratch.file(name + ".err"));
    }

    // Declared before station and image, which are built from scratch.file(); members initialize
    // in declaration order.
    TempDir scratch;
    const std::string station = scratch.file("station");
    const std::string image = scratch.file("fw.bin");
};

TEST_F(OrdinaryUser, RunsTheToolTwiceOnTheSameSimulatedChips) {
    SimulatedStation chips(station, 2);
    // Both runs use the same ports, so the second run shows they can be opened again after the
    // first tool exits.
    for (const std::string run : {"first", "second"}) {
        std::vector<std::string> arguments{"-port"};
        arguments.insert(arguments.end(), chips.ports().begin(), chips.ports().end());
        arguments.insert(arguments.end(), {"-f", image, "-timeout", "60"});
        EXPECT_EQ(runTool(arguments, run), 0) << run << " run:\n" << output(run);
        EXPECT_NE(output(run).find("summary: 2 succeeded, 0 failed"), std::string::npos) << output(run);
    }
}

TEST_F(OrdinaryUser, APortTheUserMayNotOpenIsLoggedAndPrintedWithItsReason) {
    if (!runsAsRoot()) GTEST_SKIP() << "needs a device the test's user may open and an ordinary user may not";
    // A terminal of root's own: mode 0620, group tty.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string device = ::ptsname(master);
    ::mkdir(station.c_str(), 0755);
    // The tool, run as nobody, writes log/download.log under this directory.
    giveToUser(station);
    ::mkdir((station + "/ports").c_str(), 0755);
    // The tool finds COM9 through the station's ports/ link to the root-owned terminal.
    ASSERT_EQ(::symlink(device.c_str(), (station + "/ports/COM9").c_str()), 0);

    // The master stays open until the tool has ended, so the device exists while the tool tries to
    // open it.
    EXPECT_EQ(runTool({"-port", "COM9", "-f", image, "-timeout", "10"}, "denied"), 2) << output("denied");
    ::close(master);
    const std::string expected =
        "COM9 did not open: " + device + ": Permission denied (the user is not in the group dialout";
    EXPECT_NE(readFile(scratch.file("denied.err")).find(expected), std::string::npos) << output("denied");
    const std::string log = readFile(station + "/log/download.log");
    const auto designLine = log.find("[串口9]打开失败!");
    const auto reasonLine = log.find("[串口9] " + device + ": Permission denied");
    ASSERT_NE(designLine, std::string::npos) << log;
    ASSERT_NE(reasonLine, std::string::npos) << log;
    // The fixed design message must come before the line giving the reason.
    EXPECT_LT(designLine, reasonLine);
}

}  // namespace
}  // namespace qv
