/*
 * Helpers for engine tests that run the real window against chips scripted by the test.
 * ScriptedChip makes a port appear by adding a port-table entry linked to /dev/null, and registers
 * a ChipLine under its COM number. EngineTest installs a port line source that looks up these
 * lines, so when the window opens the port it writes into the ChipLine. The test then takes those
 * bytes and sends replies straight to the port's receiver. Time moves only when the test advances
 * EngineTest's tick clock. The handshake helpers walk a channel through sync, identity, steps 2
 * and 3, and the data packets in that order.
 */
#include "engine_test_support.h"

#include "app/row_history.h"
#include "platform/files.h"
#include "serial/port_line.h"
#include "serial/port_table.h"
#include "text/ui_text.h"
#include "text/window_text.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <unistd.h>

namespace qv::test {

std::uint64_t realNowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The value is (i*7 + (i/1024)*13 + seed) mod 256, so each KiB is shifted against the previous
// one. For example, i = 1024 with seed 3 gives 7168 + 13 + 3 = 7184, which is 0x10.
Bytes patternBytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 1024 * 13 + seed) & 0xFF);
    }
    return bytes;
}

// What the tool wrote to a chip's port, and the open port's side of it.
class ChipLine final : public PortLine {
public:
    void opened(Receiver& receiver) override { receiver_ = &receiver; }
    void closed() override { receiver_ = nullptr; }
    void write(const std::uint8_t* data, std::size_t length) override {
        written_.insert(written_.end(), data, data + length);
    }

    Receiver* receiver() const { return receiver_; }
    // Up to `count` of the bytes written and not yet taken.
    Bytes take(std::size_t count) {
        // Clamps to the bytes not yet taken. When nothing is left it returns an empty result at
        // once and never waits.
        const std::size_t n = std::min(count, written_.size() - taken_);
        const auto from = written_.begin() + static_cast<std::ptrdiff_t>(taken_);
        Bytes got(from, from + static_cast<std::ptrdiff_t>(n));
        taken_ += n;
        return got;
    }

private:
    Receiver* receiver_ = nullptr;
    Bytes written_;
    std::size_t taken_ = 0;
};

namespace {

// Registry of lines keyed by COM number, shared by ScriptedChip and the port line source. It is a
// function-local static, so it is built on first use and outlives every fixture.
std::map<int, std::shared_ptr<ChipLine>>& chipLines() {
    static std::map<int, std::shared_ptr<ChipLine>> lines;
    return lines;
}

}  // namespace

// Returns null for a COM number that no chip has registered.
std::shared_ptr<ChipLine> ScriptedChip::lineFor(int com) {
    const auto found = chipLines().find(com);
    return found != chipLines().end() ? found->second : nullptr;
}

ScriptedChip::ScriptedChip(int com, bool chipUsbPort) : com_(com), line_(std::make_shared<ChipLine>()) {
    // The table's entry must name a character device for the port to count
    // as present; the port itself is opened on the line.
    createDirectory(portTableDirectory());
    if (chipUsbPort) {
        // A ".usb" file beside the link marks the port as a USB one.
        writeFile(portLinkPath(com) + ".usb", "7c5a:6001\n");
    }
    ::unlink(portLinkPath(com).c_str());
    if (::symlink("/dev/null", portLinkPath(com).c_str()) != 0) {
        throw std::runtime_error("cannot link " + portLinkPath(com));
    }
    // Registering replaces any earlier line for this COM number.
    chipLines()[com] = line_;
}

ScriptedChip::~ScriptedChip() {
    leaveTable();
    ::unlink((portLinkPath(com_) + ".usb").c_str());
}

void ScriptedChip::leaveTable() {
    // Erases the registry entry only if it still holds this chip's line, so a newer chip on the
    // same COM number stays registered.
    if (line_ && lineFor(com_) == line_) {
        chipLines().erase(com_);
    }
    ::unlink(portLinkPath(com_).c_str());
}

void ScriptedChip::send(const Bytes& bytes) {
    // Delivery is synchronous into the open port's receiver. When the port is not open, the bytes
    // are dropped.
    if (line_ && line_->receiver() != nullptr) {
        line_->receiver()->received(bytes.data(), bytes.size());
    }
}

void ScriptedChip::fallSilent() {
    if (line_ && line_->receiver() != nullptr) {
        line_->receiver()->silence();
    }
}

// The timeout is ignored: only bytes already written are returned, possibly fewer than count.
Bytes ScriptedChip::receive(std::size_t count, int) { return line_ ? line_->take(count) : Bytes{}; }

Bytes ScriptedChip::receiveFrame(int) {
    Bytes frame = receive(1);
    if (frame.empty()) {
        return frame;
    }
    // A frame starting with 0x99 is the 10-byte sync pattern. Any other frame has a 4-byte header
    // whose little-endian length at bytes 2 and 3 gives the bytes that follow; for example, 0x10
    // and 0x01 give 272.
    if (frame[0] == 0x99) {
        const Bytes rest = receive(9);
        frame.insert(frame.end(), rest.begin(), rest.end());
        return frame;
    }
    Bytes header = receive(3);
    frame.insert(frame.end(), header.begin(), header.end());
    // A header cut short is returned as it is.
    if (frame.size() < 4) {
        return frame;
    }
    const std::size_t length = frame[2] | (frame[3] << 8);
    const Bytes rest = receive(length);
    frame.insert(frame.end(), rest.begin(), rest.end());
    return frame;
}

Bytes ScriptedChip::receiveAvailable(int) { return receive(SIZE_MAX); }

// Tells the receiver that the line hung up, removes the port, and drops the line. Later calls do
// nothing, and receive then returns nothing.
void ScriptedChip::hangUp() {
    if (!line_) {
        return;
    }
    if (line_->receiver() != nullptr) {
        line_->receiver()->hungUp();
    }
    leaveTable();
    line_.reset();
}

EngineTest::EngineTest() : loop_(clock_), view_(&loop_) {
    // Ports with no ScriptedChip get no line.
    setPortLineSource([](int com) -> std::shared_ptr<PortLine> { return ScriptedChip::lineFor(com); });
    useChinese = false;
    setProgramDirectory(dir_.path());
    setTickClock(&clock_);
    window_ = std::make_unique<OperatorWindow>(loop_, view_);
    // Collects every record so that rowFailure can match a row's shown text against it.
    window_->setRecordListener(
        [this](const DownloadRecord& record, const std::string&) { records_.push_back(record); });
    window_->setProgramDirectory(dir_.path());
    window_->downloadLog.openDownloadLog(dir_.path());
}

// The clock and the line source are reset after the loop drains, so later tests do not see this
// fixture's.
EngineTest::~EngineTest() {
    window_.reset();
    loop_.runUntilIdle();  // frees the chunks still queued
    setTickClock(nullptr);
    setPortLineSource({});
}

// Ports are named "COM" plus the chip's number. Row i is bound to chips[i], then the batch is
// started.
void EngineTest::startBatch(const std::vector<ScriptedChip*>& chips, const std::string& imagePath) {
    PortNameSet ports;
    for (const ScriptedChip* chip : chips) {
        ports.insert("COM" + std::to_string(chip->com()));
    }
    window_->buildChannelRows(static_cast<int>(chips.size()));
    for (std::size_t i = 0; i < chips.size(); ++i) {
        const int row = static_cast<int>(i);
        window_->rows.fillPortBox(row, ports);
        const auto at = ports.find("COM" + std::to_string(chips[i]->com()));
        window_->onPortSelected(row, 1 + static_cast<int>(std::distance(ports.begin(), at)));
    }
    window_->setImage(imagePath);
    window_->onStartStop();
    ASSERT_TRUE(window_->batch.downloading()) << logText();
}

const SerialEx& EngineTest::record(int row) const { return window_->batch.channel(row); }

// Runs the loop until idle once and does not advance time, so the wait argument is ignored.
bool EngineTest::pumpUntil(const std::function<bool()>& done, int) {
    loop_.runUntilIdle();
    return done();
}

void EngineTest::deliver(ScriptedChip& chip, int row, const Bytes& bytes) {
    const SerialEx& r = record(row);
    // The read index expected once the port has consumed the bytes wraps at kRingSize. A closed
    // port also counts as taken.
    const int expected = static_cast<int>((r.port.readIndex() + bytes.size()) % kRingSize);
    const auto taken = [&] { return !r.port.isOpen || r.port.readIndex() == expected; };
    chip.send(bytes);
    // If the bytes are not all taken yet, silence is signalled and the loop is run once more.
    if (!pumpUntil(taken)) {
        chip.fallSilent();
    }
    ASSERT_TRUE(pumpUntil(taken)) << "the window did not take the bytes";
}

void EngineTest::expectSync(ScriptedChip& chip) {
    // Advancing 10 ms lets the channel's sync timer send the 10-byte 0x99 pattern.
    loop_.advanceBy(10);
    EXPECT_EQ(chip.receive(10), Bytes(10, 0x99));
}

// Plays a full handshake with fixed sizes: a 293-byte step 2 and a 278-byte step 3. It returns the
// first frame sent after step 3 is acknowledged.
Bytes EngineTest::handshake(ScriptedChip& chip, int row, const Identity& identity) {
    expectSync(chip);
    deliver(chip, row, identityFrame(identity));
    // The 100 ms wait cannot be shortened, or step 2 is not yet written.
    loop_.advanceBy(100);  // a new record waits 100 ms before step 2
    const Bytes step2 = chip.receiveFrame();
    EXPECT_EQ(step2.size(), 293u);
    deliver(chip, row, statusReply(0x02, 0));
    loop_.advanceBy(100);  // at most the chip's send delay
    const Bytes step3 = chip.receiveFrame();
    EXPECT_EQ(step3.size(), 278u);
    deliver(chip, row, statusReply(0x03, 0));
    return chip.receiveFrame(300);
}

// Plays the handshake only as far as the given command and returns that command's first frame. For
// 0x05 it returns empty once every packet is acknowledged; for 0x06 it returns the frame that
// follows the acknowledgement of 0x05.
Bytes EngineTest::runUntilDue(ScriptedChip& chip, int row, std::uint8_t command, const Identity& identity) {
    expectSync(chip);
    deliver(chip, row, identityFrame(identity));
    loop_.advanceBy(100);
    const Bytes step2 = chip.receiveFrame();
    if (command == 0x02) {
        return step2;
    }
    deliver(chip, row, statusReply(0x02, 0));
    loop_.advanceBy(100);
    const Bytes step3 = chip.receiveFrame();
    if (command == 0x03) {
        return step3;
    }
    deliver(chip, row, statusReply(0x03, 0));
    const Bytes packet1 = chip.receiveFrame();
    if (command == 0x04) {
        return packet1;
    }
    acknowledgePackets(chip, row, packet1);
    if (command == 0x05) {
        return {};
    }
    deliver(chip, row, statusReply(0x05, 0));
    return command == 0x06 ? chip.receiveFrame() : Bytes{};
}

std::vector<Bytes> EngineTest::acknowledgePackets(ScriptedChip& chip, int row, Bytes first) {
    std::vector<Bytes> packets;
    // Acknowledges each packet until none arrives. Each packet must carry command 0x04 in its
    // second byte.
    for (Bytes packet = std::move(first); !packet.empty(); packet = chip.receiveFrame(150)) {
        EXPECT_EQ(packet[1], 0x04);
        packets.push_back(packet);
        deliver(chip, row, statusReply(0x04, 0));
    }
    return packets;
}

std::string EngineTest::logText() const { return readFile(dir_.path() + "log/download.log"); }

std::string EngineTest::makeImage(const std::string& name, std::size_t size) {
    const std::string path = dir_.path() + name;
    writeFile(path, patternBytes(size));
    return path;
}

// Records number rows from 1. If the row's shown status is the newest record's result or message
// text, that record's message is returned; otherwise the shown status itself is returned.
std::string EngineTest::rowFailure(int row) const {
    const std::string& shown = view_.rows.at(static_cast<std::size_t>(row)).status;
    for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
        if (r->row != row + 1) continue;
        if (shown == resultText(*r) || shown == operatorRowText(r->message)) return r->message;
        break;
    }
    return shown;
}

}  // namespace qv::test
