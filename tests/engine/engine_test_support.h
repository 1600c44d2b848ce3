#pragma once
// What the engine tests share: a chip the test drives by hand on a port held
// in memory, and a fixture that runs the operator window's core in virtual
// time against such chips in a scratch program directory. The chip's frames
// and the image files come from tests/support.
#include "app/operator_window.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "support/chip_frames.h"
#include "support/headless_view.h"
#include "support/image_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t realNowMs();

// `size` bytes of a pattern that differs from packet to packet.
Bytes patternBytes(std::size_t size, std::uint8_t seed = 1);

class ChipLine;

// The far end of the port that the port table names COM<n>: a line held in
// memory (serial/port_line.h) that the tool opens instead of a device. The
// test reads what the tool wrote and answers by hand; its answers reach the
// window as the serial I/O thread would post them. Nothing happens in real
// time: what the tool writes is there as soon as the loop has run.
class ScriptedChip {
public:
    // With `chipUsbPort` the port carries the chips' own USB ids.
    ScriptedChip(int com, bool chipUsbPort = false);
    ~ScriptedChip();  // the port leaves the table
    ScriptedChip(const ScriptedChip&) = delete;
    ScriptedChip& operator=(const ScriptedChip&) = delete;

    int com() const { return com_; }
    // Bytes the tool's port reads, when it is open; lost otherwise.
    void send(const Bytes& bytes);
    // The chip stays silent long enough for the port to hand on what it
    // holds back.
    void fallSilent();
    // What the tool wrote and the test has not read yet. Nothing comes later
    // than the loop's run, so the waits given are not waited for.
    // Up to `count` bytes:
    Bytes receive(std::size_t count, int waitMs = 2000);
    // One frame (a 0x55 frame or the ten-byte sync pattern):
    Bytes receiveFrame(int waitMs = 2000);
    // All of it:
    Bytes receiveAvailable(int quietMs = 40);
    // The line goes: the tool's port sees a hang-up, and the port is gone
    // from the table.
    void hangUp();

    // The chips the fixture opens ports on, by COM number.
    static std::shared_ptr<ChipLine> lineFor(int com);

private:
    // The port is no longer opened on the line and no longer in the table.
    void leaveTable();

    int com_;
    std::shared_ptr<ChipLine> line_;  // null once hung up
};

// The operator window's core on a virtual clock, in its own program
// directory, with its download log there.
class EngineTest : public ::testing::Test {
protected:
    EngineTest();
    ~EngineTest() override;

    // Rows for the chips' ports, each row choosing its chip's port, then Start
    // with `imagePath`.
    void startBatch(const std::vector<ScriptedChip*>& chips, const std::string& imagePath);
    const SerialEx& record(int row) const;

    // Sends the bytes to the tool and, without moving the virtual clock,
    // lets the window handle all of them (bytes that are no whole frame once
    // the chip has fallen silent).
    void deliver(ScriptedChip& chip, int row, const Bytes& bytes);
    // Delivers posted messages; whether `done` holds then. The chips hand
    // their bytes in at once, so there is nothing to wait for in real time.
    bool pumpUntil(const std::function<bool()>& done, int waitMs = 2000);

    // The sync pattern goes out once the sync timer ticks; reads it.
    void expectSync(ScriptedChip& chip);
    // Identity, step-2 and step-3 acknowledged: returns the first data
    // packet (or whatever the tool sent after step 3).
    Bytes handshake(ScriptedChip& chip, int row, const Identity& identity = {});

    // Runs a download until the chip's reply or report `command` is due and
    // returns the frame it answers (empty for the verify and final reports).
    Bytes runUntilDue(ScriptedChip& chip, int row, std::uint8_t command, const Identity& identity = {});
    // Acknowledges `first` and every packet after it; returns them all. After
    // the last one the tool sends nothing.
    std::vector<Bytes> acknowledgePackets(ScriptedChip& chip, int row, Bytes first);

    std::string logText() const;
    // The failure row `row` shows, in the design's words: the message of its
    // last record when the row shows that record's result (in English the
    // row tells it in the window's own words), else what the row shows.
    std::string rowFailure(int row) const;
    std::string programDir() const { return dir_.path(); }
    std::string makeImage(const std::string& name, std::size_t size);

    TempDir dir_;
    VirtualClock clock_;
    MessageLoop loop_;
    HeadlessView view_;
    std::unique_ptr<OperatorWindow> window_;
    std::vector<DownloadRecord> records_;
};

}  // namespace qv::test
