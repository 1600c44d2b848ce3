#pragma once
// Pseudo-terminal ports in a temporary program directory, and a window
// thread driven by the test, for the serial transport's tests.
#include "platform/message_loop.h"
#include "serial/received_chunk.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv::test {

// The program directory all tests of this program share (made once, removed
// at exit; holds ports/ and log/ with download.log and serial.log).
const std::string& testProgramDirectory();

// A pseudo-terminal whose slave is published as ports/COM<n>. The test
// plays the device on the master side.
class PtyPort {
public:
    explicit PtyPort(int portNumber);
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    int portNumber() const { return portNumber_; }
    const std::string& slavePath() const { return slavePath_; }
    int masterFd() const { return master_; }

    void send(const std::vector<std::uint8_t>& bytes);  // all of it, blocking
    // Reads what the port sent until `count` bytes are in or the time is up.
    std::vector<std::uint8_t> receive(std::size_t count, int timeoutMs = 2000);
    void hangUp();  // closes the master: the device went away

private:
    int portNumber_;
    int master_ = -1;
    std::string slavePath_;
};

// The window thread: collects what the serial I/O thread posts.
class TestWindow {
public:
    struct Data {
        ReceivedChunk chunk;
        bool wParamFlag = false;
        std::vector<std::uint8_t> bytes;  // filled when a taker is set
    };

    TestWindow();
    ~TestWindow();  // delivers what is still queued, so no chunk leaks

    MessageLoop loop;
    std::vector<Data> data;
    std::vector<int> errors;  // COM numbers of WM_SERIAL_ERROR, in order
    // Called for every chunk to move its bytes out of the ring.
    std::function<std::vector<std::uint8_t>(const ReceivedChunk&)> taker;

    // Delivers messages as they come until `done` holds or the time is up.
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 3000);
    void pumpFor(int ms);
};

std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values);

}  // namespace qv::test
