#pragma once
// What the engine tests share: a chip the test drives by hand over a
// pseudo-terminal, and a fixture that runs the operator window's core in
// virtual time against such chips in a scratch program directory. The chip's
// frames and the image files come from tests/support.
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

// The far end of a pseudo-terminal that the port table names COM<n>; the
// test reads what the tool writes and answers by hand.
class ScriptedChip {
public:
    // With `chipUsbPort` the port carries the chips' own USB ids.
    ScriptedChip(int com, bool chipUsbPort = false);
    ~ScriptedChip();
    ScriptedChip(const ScriptedChip&) = delete;
    ScriptedChip& operator=(const ScriptedChip&) = delete;

    int com() const { return com_; }
    void send(const Bytes& bytes);
    // Up to `count` bytes, waiting at most `waitMs` real milliseconds.
    Bytes receive(std::size_t count, int waitMs = 2000);
    // One frame the tool wrote (a 0x55 frame or the ten-byte sync pattern).
    Bytes receiveFrame(int waitMs = 2000);
    // Whatever arrives within `quietMs` real milliseconds.
    Bytes receiveAvailable(int quietMs = 40);
    // Closes the terminal: the tool's port sees a hang-up.
    void hangUp();

private:
    int com_;
    int master_ = -1;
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

    // Sends the bytes to the tool and waits (in real time, without moving
    // the virtual clock) until the window has handled all of them.
    void deliver(ScriptedChip& chip, int row, const Bytes& bytes);
    // Delivers posted messages until `done` holds or `waitMs` real ms pass.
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
