/*
 * Checks where the station's files are kept. A parameter table feeds facts to
 * chooseStationDirectory and compares the chosen path and rule. Two more tests call
 * findStationDirectory against the real environment, with QV_STATION_DIR saved and restored around
 * each. Per the table, the variable wins over everything, a writable program directory comes next,
 * and otherwise an absolute state home or the home's .local/state is used.
 */
#include "platform/station_directory.h"

#include "platform/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <sys/stat.h>

namespace qv {
namespace {

struct StationCase {
    const char* name;
    StationFacts facts;
    StationDirectory expected;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const StationCase& c, std::ostream* os) { *os << c.name; }

class StationRuleTest : public ::testing::TestWithParam<StationCase> {};

TEST_P(StationRuleTest, ChoosesWhereTheFilesLive) {
    const StationDirectory station = chooseStationDirectory(GetParam().facts);
    EXPECT_EQ(station.path, GetParam().expected.path);
    EXPECT_EQ(station.rule, GetParam().expected.rule);
}

// The generator turns each case's name into the test name, so names must stay plain identifiers
// without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, StationRuleTest,
    ::testing::Values(StationCase{"BuildTree",
                                  {"/src/build/bin/", true, "", "/home/op/.st", "/home/op"},
                                  {"/src/build/bin/", StationRule::BesideProgram}},
                      StationCase{"Installed",
                                  {"/usr/bin/", false, "", "", "/home/op"},
                                  {"/home/op/.local/state/quorvel_batch_download_tool/", StationRule::StateHome}},
                      StationCase{"InstalledWithStateHome",
                                  {"/usr/bin/", false, "", "/var/st", "/home/op/"},
                                  {"/var/st/quorvel_batch_download_tool/", StationRule::StateHome}},
                      StationCase{"RelativeStateHomeIsIgnored",
                                  {"/usr/bin/", false, "", "st", "/home/op"},
                                  {"/home/op/.local/state/quorvel_batch_download_tool/", StationRule::StateHome}},
                      StationCase{"VariableOverInstalled",
                                  {"/usr/bin/", false, "/srv/line3", "/var/st", "/home/op"},
                                  {"/srv/line3/", StationRule::FromVariable}},
                      StationCase{"VariableOverWritableProgramDirectory",
                                  {"/opt/tool/", true, "/srv/line3/", "", "/home/op"},
                                  {"/srv/line3/", StationRule::FromVariable}}),
    [](const auto& info) { return std::string(info.param.name); });

// Restores an environment variable when the test ends.
class SavedVariable {
public:
    explicit SavedVariable(const char* name) : name_(name) {
        const char* value = std::getenv(name);
        if (value != nullptr) saved_ = value, had_ = true;
    }
    // had_ tells a variable that was unset apart from one set to an empty string, so the
    // destructor either puts the old value back or removes the variable.
    ~SavedVariable() { had_ ? ::setenv(name_, saved_.c_str(), 1) : ::unsetenv(name_); }
    // Copying is deleted so that no second destructor restores the variable a second time after
    // the test has changed it.
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

TEST(StationDirectory, IsCreatedWhenItIsNotTheProgramsOwn) {
    SavedVariable saved("QV_STATION_DIR");
    test::TempDir dir;
    // A nested path with a space that does not exist yet, so the test checks that it gets created,
    // and that it gets created whole.
    const std::string wanted = dir.file("line 3/station");
    ::setenv("QV_STATION_DIR", wanted.c_str(), 1);

    const StationDirectory station = findStationDirectory();
    // A trailing slash is added to the variable's value, as in the table's VariableOverInstalled
    // case.
    EXPECT_EQ(station.path, wanted + "/");
    EXPECT_EQ(station.rule, StationRule::FromVariable);
    EXPECT_TRUE(isDirectory(wanted));
    EXPECT_EQ(describeStationDirectory(station), wanted + "/ (from QV_STATION_DIR)");
}

TEST(StationDirectory, ABuildTreeKeepsItsFilesBesideTheProgram) {
    SavedVariable saved("QV_STATION_DIR");
    ::unsetenv("QV_STATION_DIR");
    const StationFacts facts = currentStationFacts();
    // Stops the test when it runs from a program directory it cannot write, since then
    // BesideProgram is not the expected rule.
    ASSERT_TRUE(facts.executableDirectoryWritable);
    const StationDirectory station = findStationDirectory();
    EXPECT_EQ(station.path, facts.executableDirectory);
    EXPECT_EQ(station.rule, StationRule::BesideProgram);
    EXPECT_EQ(describeStationDirectory(station), station.path + " (beside the program)");
}

}  // namespace
}  // namespace qv
