/*
 * Sets up, once per process, a temporary program directory with ports and log subdirectories and
 * an open download log. It gives serial tests a pseudo-terminal per COM number and a message loop
 * the test pumps by hand. PtyPort opens a master, links its slave at the port's link path, and
 * lets the test write and read as the device. TestWindow's handler records the data and error
 * messages posted into its loop. A global gtest environment creates the directory before the first
 * test, and all waits are measured on a steady clock.
 */
#include "serial_test_support.h"

#include "log/download_log.h"
#include "platform/files.h"
#include "platform/window_messages.h"
#include "serial/port_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::test {
namespace {

// Steady time in milliseconds; only differences and deadlines are used, so wall-clock changes do
// not move a deadline.
std::uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

const std::string& testProgramDirectory() {
    // Function-local static initialization runs the lambda exactly once, even with several
    // threads; later calls return the same path.
    static const std::string directory = [] {
        // Removed at exit, after the download log below is closed.
        static const TempDir made;
        // The path ends in a separator, since subdirectory names are appended straight to it;
        // mkdir failures such as an existing directory are ignored.
        const std::string& path = made.path();
        ::mkdir((path + "ports").c_str(), 0755);
        ::mkdir((path + "log").c_str(), 0755);
        setProgramDirectory(path);
        static DownloadLog log;
        log.openDownloadLog(path);
        return path;
    }();
    return directory;
}

PtyPort::PtyPort(int portNumber) : portNumber_(portNumber) {
    // Makes sure the program directory and its ports directory exist before the link path is
    // built.
    testProgramDirectory();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A failure is recorded but is not fatal: slavePath_ stays empty, no link is made, and a
    // master that did open is still closed by the destructor.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        ADD_FAILURE() << "ptsname";
        return;
    }
    slavePath_ = name;
    const std::string link = portLinkPath(portNumber);
    ::unlink(link.c_str());
    if (::symlink(slavePath_.c_str(), link.c_str()) != 0) ADD_FAILURE() << "symlink " << link;
}

PtyPort::~PtyPort() {
    ::unlink(portLinkPath(portNumber_).c_str());
    if (master_ >= 0) ::close(master_);
}

void PtyPort::send(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // write may accept only part of the buffer, so the loop resumes at the offset reached; an
        // interrupted write is retried, and any other failure or a zero-byte write stops with the
        // rest unsent.
        const ssize_t put = ::write(master_, bytes.data() + sent, bytes.size() - sent);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ADD_FAILURE() << "write to pseudo-terminal failed";
            return;
        }
        sent += static_cast<std::size_t>(put);
    }
}

std::vector<std::uint8_t> PtyPort::receive(std::size_t count, int timeoutMs) {
    std::vector<std::uint8_t> got;
    // One deadline covers the whole call, so the total wait is bounded by timeoutMs rather than by
    // each read.
    const std::uint64_t deadline = nowMs() + static_cast<std::uint64_t>(timeoutMs);
    while (got.size() < count) {
        const std::uint64_t now = nowMs();
        if (now >= deadline) break;
        pollfd fd{master_, POLLIN, 0};
        // The poll timeout is the time left; a timeout or interruption loops back to the deadline
        // check.
        if (::poll(&fd, 1, static_cast<int>(deadline - now)) <= 0) continue;
        std::uint8_t buffer[4096];
        // Reads no more than is still missing, so the result never exceeds count; with count 10
        // and 4 bytes held, at most 6 are read.
        const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
        // An error or end of file ends the wait early and returns what was collected.
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

void PtyPort::hangUp() {
    if (master_ >= 0) ::close(master_);
    // Marking the descriptor closed keeps the destructor from closing it a second time.
    master_ = -1;
}

TestWindow::TestWindow() {
    // The handler runs on whichever thread dispatches the loop, which here is inside pumpUntil or
    // the destructor.
    loop.setMessageHandler([this](unsigned message, WParam wParam, LParam lParam) {
        if (message == WM_SERIAL_DATA) {
            // lParam carries ownership of the chunk; the unique_ptr frees it once it has been
            // copied into the record.
            std::unique_ptr<ReceivedChunk> chunk = takeReceivedChunk(lParam);
            Data item{*chunk, wParam != 0, {}};
            if (taker) item.bytes = taker(*chunk);
            data.push_back(std::move(item));
        } else if (message == WM_SERIAL_ERROR) {
            errors.push_back(static_cast<int>(wParam));
        }
    });
}

TestWindow::~TestWindow() {
    // The taker is cleared first, so chunks still queued are only freed and no longer handed to a
    // callback that may refer to state the test has already destroyed.
    taker = nullptr;
    loop.dispatchDue();
}

bool TestWindow::pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const std::uint64_t deadline = nowMs() + static_cast<std::uint64_t>(timeoutMs);
    for (;;) {
        // Dispatching before checking `done` counts messages that are already queued, and one last
        // dispatch and check happen even when the deadline has passed.
        loop.dispatchDue();
        if (done()) return true;
        const std::uint64_t now = nowMs();
        if (now >= deadline) return false;
        pollfd fd{loop.wakeFd(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<std::uint64_t>(deadline - now, 20)));
    }
}

void TestWindow::pumpFor(int ms) {
    // The predicate is never true, so the loop runs for the full time and the false result is
    // discarded.
    pumpUntil([] { return false; }, ms);
}

std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    // Only the low eight bits are kept: 0x1FF becomes 0xFF, and so does -1.
    for (int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

}  // namespace qv::test

namespace {

// Every test of this program runs in the temporary program directory, so
// the serial trace file, opened by the first channel record, lands there.
class ProgramDirectoryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qv::test::testProgramDirectory(); }
};

// Registration happens during static initialization, and gtest takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const programDirectoryEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramDirectoryEnvironment);

}  // namespace
