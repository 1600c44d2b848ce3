#include "serial/serial_trace.h"

#include "engine/serial_ex.h"
#include "platform/clock.h"
#include "serial_test_support.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SerialTrace, LinesAreStampedExactlyAndWrittenUnchanged) {
    test::testProgramDirectory();
    SerialEx first;  // opens log/serial.log once for the process
    ASSERT_TRUE(serialTraceOpened());
    const std::string path = serialTracePath();
    EXPECT_EQ(path, test::testProgramDirectory() + "log/serial.log");

    setLocalTimeSource([] { return LocalTime{2024, 3, 7, 9, 5, 3, 45}; });
    serialTrace("rate %d%% of %s\n", 50, "100%d");
    setLocalTimeSource({});
    const std::string expected = "[2024-03-07 09:05:03.045]\trate 50% of 100%d\n";
    const std::string before = test::readFile(path);
    EXPECT_NE(before.find(expected), std::string::npos) << before;

    // The records of a later batch neither reopen nor truncate the file.
    SerialEx second;
    openSerialTrace(path);
    EXPECT_EQ(test::readFile(path).substr(0, before.size()), before);
}

// The I/O thread's lines of one turn are written together at its end, in
// their order, also around a batch inside it.
TEST(SerialTrace, BatchedLinesKeepTheirOrder) {
    test::testProgramDirectory();
    SerialEx record;
    ASSERT_TRUE(serialTraceOpened());
    const std::string path = serialTracePath();
    const std::size_t start = test::readFile(path).size();
    {
        const SerialTraceBatch outer;
        serialTrace("batched 1\n");
        {
            const SerialTraceBatch inner;
            serialTrace("batched 2\n");
        }
        serialTrace("batched 3\n");
    }
    serialTrace("batched 4\n");
    const std::string added = test::readFile(path).substr(start);
    std::size_t at = 0;
    for (const char* line : {"batched 1", "batched 2", "batched 3", "batched 4"}) {
        const std::size_t found = added.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in:\n" << added;
        at = found;
    }
}

}  // namespace
}  // namespace qv
