/*
 * Drives CommandLineRun end to end on a MessageLoop that runs on a VirtualClock. start() puts a
 * program path first, builds the run with temporary files as its output and error streams, and
 * starts it. Each test then moves virtual time through loop_ and checks the run's end, its exit
 * status, the last window line of the download log, the captured streams and the settings file.
 * Start failures and run limits are tables fed to parameterized suites. Other tests cover settings
 * kept or written on close, oversized setting values, chunks still queued when a window goes away,
 * and ports that never open.
 */
#include "cli/command_line_run.h"

#include "cli/cli_test_support.h"
#include "platform/ini_profile.h"
#include "serial/received_chunk.h"
#include "support/headless_view.h"
#include "text/ui_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace qv {
namespace {

// An unattended run inside the test, on virtual time, with its terminal
// output in temporary files.
class CommandLineRunTest : public TempProgramDirTest {
protected:
    void SetUp() override {
        // The base sets the program directory and opens the download log, which readLog and
        // lastLogLine read back.
        TempProgramDirTest::SetUp();
        // Routes tick reads to the virtual clock, so the run's timers follow loop_ and clock_
        // rather than real time.
        setTickClock(&clock_);
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        image_ = dir_ + "fw.bin";
        // An image file that exists, so a run gets past the image checks unless a test names
        // another file.
        test::writeFile(image_, std::string(5000, '\x5a'));
    }
    void TearDown() override {
        // Clears the clock set in SetUp before clock_ is destroyed with the fixture.
        setTickClock(nullptr);
        std::fclose(out_);
        std::fclose(err_);
        TempProgramDirTest::TearDown();
    }

    // Starts the run; the test then moves time with loop_.
    CommandLineRun& start(std::vector<std::string> arguments) {
        // The program path sits where argv[0] would, inside dir_, so the run takes dir_ as its
        // program's directory.
        arguments.insert(arguments.begin(), dir_ + "quorvel_batch_download_tool");
        // Each call replaces any earlier run; the long-setting test relies on this to start one
        // run per case.
        run_ = std::make_unique<CommandLineRun>(loop_, CommandLineRun::Output{out_, err_, false});
        // start can end the run before it returns, on bad options or ports that do not open, so
        // callers may check ended() at once.
        run_->start(arguments);
        return *run_;
    }
    static std::string contents(std::FILE* f) {
        // Flushes pending writes and rewinds so the whole file is read from its start; reading to
        // EOF leaves the position at the end, so later writes append.
        std::fflush(f);
        std::rewind(f);
        std::string text;
        for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }
    // The text of the last window log line, without stamp and braces.
    std::string lastLogLine() const {
        const std::string log = readLog();
        // A window line starts with '{' after a line break; its text runs from the first tab after
        // the brace to the next '}' at a line end, so "\n{stamp\tdownload end!}\n" gives "download
        // end!".
        const std::size_t open = log.rfind("\n{");
        // No window line yet: an empty string.
        if (open == std::string::npos) return {};
        const std::size_t tab = log.find('\t', open);
        const std::size_t close = log.find("}\n", tab);
        return log.substr(tab + 1, close - tab - 1);
    }
    std::string ini(const std::string& key) const {
        // "<absent>" comes back for a missing key, which lets tests tell a key never written from
        // an empty one.
        return getProfileString("MainConfig Setting", key, "<absent>", dir_ + "QVZurazUvirer.ini");
    }

    VirtualClock clock_;
    MessageLoop loop_{clock_};
    std::unique_ptr<CommandLineRun> run_;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    std::string image_;
};

// One way the run fails during its start: its arguments, the text its last window log line must
// hold, and whether standard error must also carry the usage text.
struct StartFailure {
    std::vector<std::string> arguments;  // "IMAGE" stands for a good image's path
    std::string logText;
    bool usage;
};

class StartFailureTest : public CommandLineRunTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, LogsItsReasonClosesAndExitsWithTwo) {
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& a : arguments) {
        // Replaced here because image_ is only known once SetUp has run.
        if (a == "IMAGE") a = image_;
    }
    CommandLineRun& run = start(arguments);
    EXPECT_TRUE(run.ended()) << "the run must end during its start";
    EXPECT_EQ(lastLogLine(), GetParam().logText);
    // Every start failure exits with kExitCannotStart.
    EXPECT_EQ(run.finish(), kExitCannotStart);
    const std::string err = contents(err_);
    EXPECT_NE(err.find("cannot start: "), std::string::npos) << err;
    // Usage text follows only argument mistakes; a missing image file is not one, so its row has
    // usage false.
    EXPECT_EQ(err.find("usage: ") != std::string::npos, GetParam().usage) << err;
}

// 101 COM ports, one past the 100 the checks allow, so the count check fails naming [101].
std::vector<std::string> manyPorts() {
    std::vector<std::string> arguments{"-f", "IMAGE", "-port"};
    for (int n = 1; n <= 101; ++n) arguments.push_back("COM" + std::to_string(n));
    return arguments;
}

// A first argument that is no option, as in the second row, is ignored, so that row fails like an
// empty list; the nonexistent path holds a '-' to show it stays one value.
INSTANTIATE_TEST_SUITE_P(
    Table, StartFailureTest,
    ::testing::Values(StartFailure{{"-f", "IMAGE"}, "no -port", true}, StartFailure{{"anything"}, "no -port", true},
                      StartFailure{{"-port", "-f", "IMAGE"}, "no com(s)", true},
                      StartFailure{{"-port", "COM3"}, "no -f", true},
                      StartFailure{{"-port", "COM3", "-f"}, "input file path [] is empty", true},
                      StartFailure{{"-port", "COM3", "-f", "/nonexistent/fw-1.bin"},
                                   "input file path [/nonexistent/fw-1.bin] is not exist",
                                   false},
                      StartFailure{manyPorts(), "too many com(s) [101], at most 100", true},
                      StartFailure{{"-port", "COM3", "ttyUSB0", "-f", "IMAGE"}, "bad com name [ttyUSB0]", true},
                      // Mixed kinds pass the option checks and stop the batch's start.
                      StartFailure{
                          {"-port", "COM3", "USB", "-f", "IMAGE"}, "(on download,command type)\t" + uiText(22), true}));

TEST_F(CommandLineRunTest, SaysFirstWhereItKeepsItsFiles) {
    start({"-port", "USB", "-f", image_});
    // rfind with position 0 matches only at the start, so the station directory must be the very
    // first line on standard output.
    EXPECT_EQ(contents(out_).rfind("station directory: " + dir_ + " (beside the program)\n", 0), 0u) << contents(out_);
}

// A file that is not valid HEX is refused before the batch starts: the log never records "download
// start!".
TEST_F(CommandLineRunTest, AnImageThatFailsItsChecksEndsTheRunBeforeItsStart) {
    const std::string bad = dir_ + "broken.hex";
    test::writeFile(bad, "this is no HEX record\n");
    CommandLineRun& run = start({"-port", "COM3", "-f", bad});
    EXPECT_TRUE(run.ended());
    EXPECT_EQ(readLog().find("download start!"), std::string::npos);
    EXPECT_EQ(run.finish(), kExitCannotStart);
}

// Settings already in the file survive a run that ends in its start because its image is missing:
// closing writes back nothing the run never filled.
TEST_F(CommandLineRunTest, ClosingKeepsWhatTheRunNeverFilled) {
    const std::string iniPath = dir_ + "QVZurazUvirer.ini";
    ASSERT_TRUE(writeProfileString("MainConfig Setting", "filePath", "/keep/app.bin", iniPath));
    ASSERT_TRUE(writeProfileString("MainConfig Setting", "enableCOM", "COM9|COM10", iniPath));
    ASSERT_TRUE(writeProfileString("MainConfig Setting", "successCount", "41", iniPath));
    ASSERT_TRUE(writeProfileString("MainConfig Setting", "totalCount", "50", iniPath));

    // missing.bin is never created, so the image check fails.
    CommandLineRun& run = start({"-port", "COM3", "-f", dir_ + "missing.bin"});
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(ini("filePath"), "/keep/app.bin");
    EXPECT_EQ(ini("enableCOM"), "COM9|COM10");
    EXPECT_EQ(ini("successCount"), "41");
    EXPECT_EQ(ini("totalCount"), "50");
}

// A window closed before it loads any configuration writes no counters or paths: a key already
// there keeps its value and the others stay absent.
TEST_F(CommandLineRunTest, ClosingBeforeTheConfigurationIsLoadedWritesNoCounters) {
    const std::string iniPath = dir_ + "QVZurazUvirer.ini";
    ASSERT_TRUE(writeProfileString("MainConfig Setting", "successCount", "41", iniPath));
    HeadlessView view;
    OperatorWindow window(loop_, view);
    // Points the window at dir_, so anything it did write would land in the file ini() reads.
    window.setProgramDirectory(dir_);
    window.onClose();
    EXPECT_TRUE(view.closed);
    EXPECT_EQ(ini("successCount"), "41");
    EXPECT_EQ(ini("totalCount"), "<absent>");
    EXPECT_EQ(ini("filePath"), "<absent>");
    EXPECT_EQ(ini("enableCOM"), "<absent>");
}

// A run that ends with received chunks still queued frees them (the
// sanitizer build reports any it loses) and leaves nothing in the loop.
TEST_F(CommandLineRunTest, ChunksQueuedWhenTheRunEndsAreFreed) {
    {
        HeadlessView view;
        OperatorWindow window(loop_, view);
        for (int i = 0; i < 2; ++i) {
            // Each post hands the loop a heap chunk through its LParam; the loop quits right
            // after, so the chunks stay queued.
            loop_.post(WM_SERIAL_DATA, 0, chunkToLParam(new ReceivedChunk{24, true, 3, false, 1}));
        }
        // Leaving this block destroys the window with both chunks still in the queue.
        loop_.quit();
    }
    int left = 0;
    // releaseQueued calls back once for each message still queued; a count of zero shows the
    // window's teardown already took both chunks out.
    loop_.releaseQueued([&](unsigned, WParam, LParam) { ++left; });
    EXPECT_EQ(left, 0);
}

TEST_F(CommandLineRunTest, ASettingTooLongToReadWholeStopsTheRunNamingItsKey) {
    const std::string iniPath = dir_ + "QVZurazUvirer.ini";
    // An erase-only area of 0x12345 bytes whose value is 4,098 bytes long:
    // cut at 4,095 it would erase 0x12 bytes.
    const std::string tail = "|1|0|1020000|12345";
    // Builds a path to a real file that, with the 18-byte tail, makes the value exactly 4,098
    // bytes: a level of 199 'd's and a slash is added while another 200 bytes, the 4 of ".bin" and
    // the tail still stay under 4,098, then 'a's fill the path out to 4,080 bytes.
    std::string area = dir_;
    while (area.size() + 200 + 4 + tail.size() < 4098) {
        area += std::string(199, 'd') + "/";
        // Each level is a real directory and each name stays at 199 bytes, under the usual
        // 255-byte limit for one path component, so the file can be created.
        std::filesystem::create_directory(area);
    }
    area += std::string(4098 - tail.size() - area.size() - 4, 'a') + ".bin";
    // The file exists, so the path names a real file and only the value's length is at fault.
    test::writeFile(area, "x");
    const struct {
        std::string key;
        std::string value;
    } cases[] = {
        {"enableCOM", std::string(5000, 'C')},
        {"ExtraDownloadFile1Info", area + tail},
    };
    for (const auto& c : cases) {
        // Each case writes a fresh settings file holding one oversized value.
        test::writeFile(iniPath, "[MainConfig Setting]\nallowChooseFile=1\n" + c.key + "=" + c.value + "\n");
        // Guards the premise: the value must pass 4,095 bytes, or the run would not fail for its
        // length.
        ASSERT_GT(c.value.size(), 4095u);
        // Drops the previous run and swaps in a fresh error file, so each case reads only its own
        // message.
        run_.reset();
        std::fclose(err_);
        err_ = std::tmpfile();
        CommandLineRun& run = start({"-port", "COM3", "-f", image_});
        EXPECT_TRUE(run.ended()) << c.key;
        EXPECT_EQ(run.finish(), kExitCannotStart) << c.key;
        const std::string err = contents(err_);
        EXPECT_NE(err.find("cannot start: the value of " + c.key + " in " + iniPath + " is longer than 4095 bytes\n"),
                  std::string::npos)
            << err;
    }
}

// The extra file entry names fw.hex beside the image fw.bin; the run must refuse it and leave the
// image's bytes as they were, checked against the copy read first.
TEST_F(CommandLineRunTest, AnExtraHexWhoseBinaryIsTheImageStopsTheRunAndLeavesTheImageAlone) {
    const std::string imageBytes = test::readFile(image_);
    test::writeFile(dir_ + "fw.hex", ":020000040101F8\r\n:0100000055AA\r\n:00000001FF\r\n");
    test::writeFile(dir_ + "QVZurazUvirer.ini",
                    "[MainConfig Setting]\nExtraDownloadFile1Info=" + dir_ + "fw.hex|0|0|1010000|0\n");
    CommandLineRun& run = start({"-port", "COM3", "-f", image_});
    EXPECT_TRUE(run.ended());
    EXPECT_EQ(run.finish(), kExitCannotStart);
    EXPECT_EQ(test::readFile(image_), imageBytes);
    const std::string err = contents(err_);
    EXPECT_NE(err.find("cannot start: 配置文件中:ExtraDownloadFile1Info格式错误:转换[" + dir_ + "fw.hex]会覆盖[" +
                       image_ + "]\n"),
              std::string::npos)
        << err;
}

// The image path holds a line break, so filePath cannot be saved; the warning goes to the
// process's standard error, not to the run's error file.
TEST_F(CommandLineRunTest, SettingsNotSavedAreAWarningOnStandardError) {
    // A path no setting can hold: a line break in its name.
    const std::string image = dir_ + "fw\n.bin";
    test::writeFile(image, std::string(5000, '\x5a'));

    // The window's warnings go to the process's standard error.
    std::FILE* captured = std::tmpfile();
    // Flushes before swapping descriptors so earlier output stays out of the capture, and again
    // before restoring so the warning gets into it.
    std::fflush(stderr);
    // A copy of the real standard error, put back once start returns.
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(::fileno(captured), STDERR_FILENO);
    CommandLineRun& run = start({"-port", "COM3", "-f", image});  // COM3 does not open: the run ends at once
    std::fflush(stderr);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    EXPECT_TRUE(run.ended());
    const std::string warnings = contents(captured);
    std::fclose(captured);
    EXPECT_NE(warnings.find("Warning: the settings were not saved: the value of filePath holds a line break\n"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(ini("enableCOM"), "COM3");  // saved all the same
}

// A USB channel with no chip port present waits for one: only the run limit
// ends it.
struct RunLimitCase {
    // Arguments added after the image; empty for none.
    std::vector<std::string> timeout;
    // The limit in ms: 60,000 when the timeout is absent, zero or negative, else the last value
    // times 1,000. "-timeout -5" gives 60,000 because "-5" opens a record of its own and leaves
    // -timeout with no value.
    std::uint64_t limitMs;
};

class RunLimitTest : public CommandLineRunTest, public ::testing::WithParamInterface<RunLimitCase> {};

TEST_P(RunLimitTest, EndsTheRunAtItsLimitWithStatusOne) {
    std::vector<std::string> arguments{"-port", "USB", "-f", image_};
    arguments.insert(arguments.end(), GetParam().timeout.begin(), GetParam().timeout.end());
    CommandLineRun& run = start(arguments);
    // A USB channel with no chip port keeps the run alive; the log shows why if it ended.
    ASSERT_FALSE(run.ended()) << readLog();
    // One ms short of the limit the run must still be going, and the last ms must end it: 1,999
    // then 2,000 for "-timeout 2".
    loop_.advanceBy(GetParam().limitMs - 1);
    EXPECT_FALSE(run.ended());
    loop_.advanceBy(1);
    EXPECT_TRUE(run.ended());
    EXPECT_EQ(lastLogLine(), "sys exit by timeout!");
    EXPECT_EQ(run.finish(), kExitFailure);
    const std::string out = contents(out_);
    // The one channel never started, since no chip answered on USB.
    EXPECT_NE(out.find("the run's time limit ended it\nsummary: 0 succeeded, 0 failed, 1 not started\n"),
              std::string::npos)
        << out;
    // Closing wrote back what the run had filled.
    EXPECT_EQ(ini("filePath"), image_);
    EXPECT_EQ(ini("enableCOM"), "USB");
}

INSTANTIATE_TEST_SUITE_P(Table, RunLimitTest,
                         ::testing::Values(RunLimitCase{{}, 60'000}, RunLimitCase{{"-timeout", "0"}, 60'000},
                                           RunLimitCase{{"-timeout", "-5"}, 60'000},
                                           RunLimitCase{{"-timeout", "2"}, 2'000},
                                           RunLimitCase{{"-timeout", "30", "90"}, 90'000}));

// A window thread behind with its messages when the limit passes: the run ends
// by its limit at the next message (here an interruption that came later).
TEST_F(CommandLineRunTest, ABacklogOfMessagesDoesNotCarryTheRunPastItsLimit) {
    // Two seconds, so the limit falls at 2,000 ms.
    CommandLineRun& run = start({"-port", "USB", "-f", image_, "-timeout", "2"});
    ASSERT_FALSE(run.ended()) << readLog();
    loop_.advanceBy(1999);
    // The clock passes the limit without the loop firing timers, as if a handler were still busy.
    clock_.advance(5);  // the handler in progress took the time
    // The interruption comes after the limit passed, so it must end the run as a timeout, not as
    // an interruption.
    loop_.post(kInterruptRunMessage);
    // A data chunk queued behind it, like the rest of a backlog.
    loop_.post(WM_SERIAL_DATA, 0, chunkToLParam(new ReceivedChunk{24, true, 3, false, 1}));
    loop_.runUntilIdle();
    EXPECT_TRUE(run.ended());
    EXPECT_EQ(lastLogLine(), "sys exit by timeout!");
    EXPECT_EQ(run.finish(), kExitFailure);
    EXPECT_NE(contents(out_).find("the run's time limit ended it"), std::string::npos) << contents(out_);
}

// An interruption before any time passes ends the run with failure status.
TEST_F(CommandLineRunTest, AnInterruptionEndsTheRunWithStatusOne) {
    CommandLineRun& run = start({"-port", "USB", "-f", image_});
    ASSERT_FALSE(run.ended());
    loop_.post(kInterruptRunMessage);
    loop_.runUntilIdle();
    EXPECT_TRUE(run.ended());
    EXPECT_EQ(lastLogLine(), "sys exit by interrupt!");
    EXPECT_EQ(run.finish(), kExitFailure);
}

TEST_F(CommandLineRunTest, PortsThatDoNotOpenEndTheRunAtOnce) {
    // COM3 and COM4 are not in the port table: neither opens, both channels
    // end while the batch starts, and the run is over without waiting.
    CommandLineRun& run = start({"-port", "COM3", "COM4", "-f", image_});
    EXPECT_TRUE(run.ended());
    const std::string log = readLog();
    EXPECT_NE(log.find("com[3]download fail:打开失败!}\n"), std::string::npos) << log;
    EXPECT_EQ(lastLogLine(), "download end!");
    // No port opened, so the run counts as one that could not start rather than one that failed.
    EXPECT_EQ(run.finish(), kExitCannotStart);
    // Both channels failed while the batch started, and none is left not started.
    EXPECT_NE(contents(out_).find("summary: 0 succeeded, 2 failed, 0 not started"), std::string::npos);
}

}  // namespace
}  // namespace qv
