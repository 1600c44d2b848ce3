#include "engine_test_support.h"

#include "app/row_history.h"
#include "platform/files.h"
#include "serial/port_table.h"
#include "text/ui_text.h"
#include "text/window_text.h"

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace qv::test {

std::uint64_t realNowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

Bytes patternBytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 1024 * 13 + seed) & 0xFF);
    }
    return bytes;
}

ScriptedChip::ScriptedChip(int com, bool chipUsbPort) : com_(com) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        throw std::runtime_error("ptsname failed");
    }
    // Raw from the start, so nothing the test sends is echoed or cooked
    // before the tool has set the port up.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
        termios settings{};
        if (::tcgetattr(slave, &settings) == 0) {
            ::cfmakeraw(&settings);
            ::tcsetattr(slave, TCSANOW, &settings);
        }
        ::close(slave);
    }
    createDirectory(portTableDirectory());
    if (chipUsbPort) {
        writeFile(portLinkPath(com) + ".usb", "7c5a:6001\n");
    }
    ::unlink(portLinkPath(com).c_str());
    if (::symlink(name, portLinkPath(com).c_str()) != 0) {
        throw std::runtime_error("cannot link " + portLinkPath(com));
    }
}

ScriptedChip::~ScriptedChip() {
    ::unlink(portLinkPath(com_).c_str());
    ::unlink((portLinkPath(com_) + ".usb").c_str());
    if (master_ >= 0) {
        ::close(master_);
    }
}

void ScriptedChip::send(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t put = ::write(master_, bytes.data() + sent, bytes.size() - sent);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            ADD_FAILURE() << "write to the pseudo-terminal failed";
            return;
        }
        sent += static_cast<std::size_t>(put);
    }
}

Bytes ScriptedChip::receive(std::size_t count, int waitMs) {
    Bytes got;
    const std::uint64_t deadline = realNowMs() + static_cast<std::uint64_t>(waitMs);
    while (got.size() < count && master_ >= 0) {
        const std::uint64_t now = realNowMs();
        if (now >= deadline) {
            break;
        }
        pollfd fd{master_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(deadline - now)) <= 0 || (fd.revents & POLLIN) == 0) {
            // A slave nobody holds open reads as a hang-up: nothing to take.
            if (fd.revents & POLLHUP) {
                ::usleep(2000);
            }
            continue;
        }
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) {
            ::usleep(2000);
            continue;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

Bytes ScriptedChip::receiveFrame(int waitMs) {
    Bytes frame = receive(1, waitMs);
    if (frame.empty()) {
        return frame;
    }
    if (frame[0] == 0x99) {
        const Bytes rest = receive(9, waitMs);
        frame.insert(frame.end(), rest.begin(), rest.end());
        return frame;
    }
    Bytes header = receive(3, waitMs);
    frame.insert(frame.end(), header.begin(), header.end());
    if (frame.size() < 4) {
        return frame;
    }
    const std::size_t length = frame[2] | (frame[3] << 8);
    const Bytes rest = receive(length, waitMs);
    frame.insert(frame.end(), rest.begin(), rest.end());
    return frame;
}

Bytes ScriptedChip::receiveAvailable(int quietMs) { return receive(1 << 20, quietMs); }

void ScriptedChip::hangUp() {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

EngineTest::EngineTest() : loop_(clock_), view_(&loop_) {
    useChinese = false;
    setProgramDirectory(dir_.path());
    setTickClock(&clock_);
    window_ = std::make_unique<OperatorWindow>(loop_, view_);
    window_->setRecordListener(
        [this](const DownloadRecord& record, const std::string&) { records_.push_back(record); });
    window_->setProgramDirectory(dir_.path());
    window_->downloadLog.openDownloadLog(dir_.path());
}

EngineTest::~EngineTest() {
    window_.reset();
    loop_.runUntilIdle();  // frees the chunks still queued
    setTickClock(nullptr);
}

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

bool EngineTest::pumpUntil(const std::function<bool()>& done, int waitMs) {
    const std::uint64_t deadline = realNowMs() + static_cast<std::uint64_t>(waitMs);
    for (;;) {
        loop_.runUntilIdle();
        if (done()) {
            return true;
        }
        if (realNowMs() >= deadline) {
            return false;
        }
        pollfd fd{loop_.wakeFd(), POLLIN, 0};
        ::poll(&fd, 1, 5);
    }
}

void EngineTest::deliver(ScriptedChip& chip, int row, const Bytes& bytes) {
    const SerialEx& r = record(row);
    const int expected = static_cast<int>((r.port.readIndex() + bytes.size()) % kRingSize);
    chip.send(bytes);
    ASSERT_TRUE(pumpUntil([&] { return !r.port.isOpen || r.port.readIndex() == expected; }))
        << "the window did not take the bytes";
}

void EngineTest::expectSync(ScriptedChip& chip) {
    loop_.advanceBy(10);
    EXPECT_EQ(chip.receive(10), Bytes(10, 0x99));
}

Bytes EngineTest::handshake(ScriptedChip& chip, int row, const Identity& identity) {
    expectSync(chip);
    deliver(chip, row, identityFrame(identity));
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
