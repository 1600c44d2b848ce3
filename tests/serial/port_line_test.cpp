// A port opened on a line the program holds: writes reach the line, what the
// line hands in reaches the window as a device's bytes would, cut into the
// same chunks, and a port the source has no line for is a device as always.
#include "serial/port_line.h"
#include "serial/serial_port.h"

#include "platform/window_messages.h"
#include "serial_test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace qv {
namespace {

using test::bytesOf;
using Bytes = std::vector<std::uint8_t>;

// Stands in for a line the program holds. It keeps the receiver the port hands it, so a test can
// push bytes, hang-ups and silence, counts openings, and appends every write for comparison.
class RecordingLine final : public PortLine {
public:
    void opened(Receiver& r) override {
        receiver = &r;
        ++openings;
    }
    void closed() override { receiver = nullptr; }
    void write(const std::uint8_t* data, std::size_t length) override {
        written.insert(written.end(), data, data + length);
    }

    Receiver* receiver = nullptr;
    int openings = 0;
    Bytes written;
};

// The fixture's line source answers only port 21, with its recording line. Its window taker moves
// each posted chunk out of the port's ring, trimmed to what takeReceived actually returned.
class PortLineTest : public ::testing::Test {
protected:
    PortLineTest() {
        setPortLineSource([this](int portNumber) -> std::shared_ptr<PortLine> {
            const auto found = lines.find(portNumber);
            // Returning nullptr for any number without a map entry makes the port open its device
            // instead, which the last test relies on.
            return found != lines.end() ? found->second : nullptr;
        });
        window.taker = [this](const ReceivedChunk& chunk) {
            Bytes bytes(static_cast<std::size_t>(chunk.length));
            bytes.resize(static_cast<std::size_t>(port.takeReceived(bytes.data(), chunk.length)));
            return bytes;
        };
    }
    // The port is closed before the source is cleared, and clearing it leaves no line source
    // behind for later tests.
    ~PortLineTest() override {
        port.close();
        setPortLineSource({});
    }

    // Runs what the port has posted so far, without waiting, since a line hands bytes in on the
    // test's own thread.
    void runWindow() { window.loop.dispatchDue(); }

    std::map<int, std::shared_ptr<RecordingLine>> lines{{21, std::make_shared<RecordingLine>()}};
    test::TestWindow window;
    SerialPort port;
};

TEST_F(PortLineTest, BytesGoBothWaysAsOnADeviceWithoutAnyWait) {
    RecordingLine& line = *lines[21];
    ASSERT_TRUE(port.open(21, kBaudRate921600, &window.loop)) << port.openFailure();
    EXPECT_EQ(line.openings, 1);
    ASSERT_NE(line.receiver, nullptr);
    EXPECT_EQ(port.portNumber, 21);

    // The write lands in the recording line directly, so the bytes can be checked at once with no
    // device in between.
    ASSERT_TRUE(port.write(bytesOf({0x55, 0x02, 0x01}).data(), 3));
    EXPECT_EQ(line.written, bytesOf({0x55, 0x02, 0x01}));

    // A frame split over two reads is one chunk; stray bytes are held back
    // until the line falls silent.
    line.receiver->received(bytesOf({0xAA, 0x05, 0x03}).data(), 3);
    line.receiver->received(bytesOf({0x00, 0x00, 0x12, 0x34, 0x77, 0x66}).data(), 6);
    runWindow();
    ASSERT_EQ(window.data.size(), 1u);
    EXPECT_TRUE(window.data[0].chunk.complete);
    EXPECT_EQ(window.data[0].chunk.portNumber, 21);
    EXPECT_EQ(window.data[0].chunk.openingId, port.openingId());
    EXPECT_EQ(window.data[0].bytes, bytesOf({0xAA, 0x05, 0x03, 0x00, 0x00, 0x12, 0x34}));
    // silence() takes the place of a device's quiet period and hands on the two held bytes as an
    // incomplete chunk.
    line.receiver->silence();
    runWindow();
    ASSERT_EQ(window.data.size(), 2u);
    EXPECT_FALSE(window.data[1].chunk.complete);
    EXPECT_EQ(window.data[1].bytes, bytesOf({0x77, 0x66}));

    port.close();
    EXPECT_EQ(line.receiver, nullptr);
    // Once closed, the line has no receiver and writes fail before reaching it, so written still
    // holds only the first three bytes.
    EXPECT_FALSE(port.write(bytesOf({1}).data(), 1));
    EXPECT_EQ(line.written.size(), 3u);
}

TEST_F(PortLineTest, HangUpIsACommunicationErrorReportedOnce) {
    RecordingLine& line = *lines[21];
    ASSERT_TRUE(port.open(21, kBaudRate921600, &window.loop));
    // Two hang-ups still yield a single error, and bytes received after the failure are dropped
    // instead of posted.
    line.receiver->hungUp();
    line.receiver->hungUp();
    line.receiver->received(bytesOf({0xAA, 0x05, 0x03, 0x00, 0x00, 0x12, 0x34}).data(), 7);
    runWindow();
    EXPECT_EQ(window.errors, std::vector<int>{21});
    EXPECT_TRUE(window.data.empty()) << "a failed port takes nothing in";
    EXPECT_TRUE(port.failed());
    EXPECT_FALSE(port.write(bytesOf({1}).data(), 1));
    EXPECT_TRUE(line.written.empty());
}

TEST_F(PortLineTest, PortWithoutALineIsOpenedOnItsDevice) {
    // Port 22 has no map entry, so the source returns nullptr and open goes to the pseudo-terminal
    // made here; the recording line is never opened.
    test::PtyPort device(22);
    ASSERT_TRUE(port.open(22, kBaudRate921600, &window.loop)) << port.openFailure();
    EXPECT_EQ(lines[21]->openings, 0);
    ASSERT_TRUE(port.write(bytesOf({0x55, 0x06}).data(), 2));
    EXPECT_EQ(device.receive(2), bytesOf({0x55, 0x06}));
    port.close();
    // Port 23 has neither a map entry nor a device, so open fails.
    EXPECT_FALSE(port.open(23, kBaudRate921600, &window.loop)) << "neither a line nor a device";
}

}  // namespace
}  // namespace qv
