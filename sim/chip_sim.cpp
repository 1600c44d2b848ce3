// The public face of the simulator: chips added, started, looked at, stopped.
#include "sim/chip_sim.h"

#include "sim/sim_engine.h"

#include <algorithm>
#include <thread>

namespace qv::sim {

namespace {

// Fills only what the config left unset. A zero CSN becomes the base plus the index shifted left
// 20 bits (index 2: 0xC0DE00000001 + 0x200000 = 0xC0DE00200001). An all-zero ESN gets the five
// mark bytes at the front and the index's low 16 bits in bytes 14 and 15 (index 300: 0x01, 0x2C).
void fillIdentityDefaults(ChipIdentity& identity, int index) {
    if (identity.csn == 0) identity.csn = 0xC0DE00000001ull + (static_cast<std::uint64_t>(index) << 20);
    const bool noEsn = std::all_of(identity.esn.begin(), identity.esn.end(), [](std::uint8_t b) { return b == 0; });
    if (noEsn) {
        const std::uint8_t mark[] = {'Q', 'V', 'S', 'I', 'M'};
        std::copy(std::begin(mark), std::end(mark), identity.esn.begin());
        identity.esn[14] = static_cast<std::uint8_t>(index >> 8);
        identity.esn[15] = static_cast<std::uint8_t>(index);
    }
}

}  // namespace

ChipSim::ChipSim(SimOptions options) : engine_(std::make_unique<SimEngine>(std::move(options))) {}

ChipSim::~ChipSim() { stop(); }

// The index is the chip's position in the engine's list, so chips are numbered 0, 1, 2… in the
// order added. Adding after start() throws std::logic_error, and the chip list never changes while
// the thread runs.
int ChipSim::addChip(ChipConfig config) {
    std::lock_guard lock(engine_->mutex);
    if (engine_->started) throw std::logic_error("chips are added before start()");
    const int index = static_cast<int>(engine_->chips.size());
    fillIdentityDefaults(config.identity, index);
    engine_->chips.push_back(std::make_unique<SimChip>(*engine_, index, std::move(config)));
    return index;
}

void ChipSim::start() { engine_->start(); }

void ChipSim::stop() { engine_->stop(); }

int ChipSim::chipCount() const {
    std::lock_guard lock(engine_->mutex);
    return static_cast<int>(engine_->chips.size());
}

// Reports 0 rather than the stored number while the port is off the bus.
int ChipSim::comNumber(int chip) const {
    std::lock_guard lock(engine_->mutex);
    const SimChip& c = engine_->chip(chip);
    return c.onBus ? c.com : 0;
}

std::string ChipSim::portName(int chip) const {
    std::lock_guard lock(engine_->mutex);
    return engine_->chip(chip).portName();
}

std::string ChipSim::devicePath(int chip) const {
    std::lock_guard lock(engine_->mutex);
    const SimChip& c = engine_->chip(chip);
    return c.onBus ? c.pty.slavePath : std::string();
}

std::uint64_t ChipSim::currentCsn(int chip) const {
    std::lock_guard lock(engine_->mutex);
    const SimChip& c = engine_->chip(chip);
    // Once a session exists, it holds the live CSN, which can advance after downloads. Before
    // that, the configured identity is the answer.
    return c.session ? c.session->csn() : c.config.identity.csn;
}

std::uint16_t ChipSim::currentStage(int chip) const {
    std::lock_guard lock(engine_->mutex);
    const SimChip& c = engine_->chip(chip);
    return c.session ? c.session->stage() : c.config.identity.stage;
}

// A running session takes the fault at once. Before start(), it is queued in the config for the
// session to be built with.
void ChipSim::addFault(int chip, Fault fault) {
    std::lock_guard lock(engine_->mutex);
    SimChip& c = engine_->chip(chip);
    if (c.session)
        c.session->addFault(std::move(fault));
    else
        c.config.faults.push_back(std::move(fault));
}

// Wakes the engine after taking the port off the bus, so its thread acts on the change.
void ChipSim::replug(int chip, int offlineMs, int comAfter) {
    std::lock_guard lock(engine_->mutex);
    SimChip& c = engine_->chip(chip);
    c.trace("unplugged");
    c.takeOffBus(FaultAction::UsbReset, offlineMs, comAfter);
    engine_->wake();
}

// Sleeps with the engine's mutex held. Every chip and every other ChipSim call waits for the whole
// time.
void ChipSim::stall(std::chrono::milliseconds time) {
    std::lock_guard lock(engine_->mutex);
    std::this_thread::sleep_for(time);
}

// Returns a copy made under the lock, so the caller can keep it while the chips go on.
std::vector<DownloadRecord> ChipSim::downloads(int chip) const {
    std::lock_guard lock(engine_->mutex);
    const SimChip& c = engine_->chip(chip);
    return c.session ? c.session->records() : std::vector<DownloadRecord>();
}

std::vector<std::string> ChipSim::events(int chip) const {
    std::lock_guard lock(engine_->mutex);
    const SimChip& c = engine_->chip(chip);
    return {c.events.begin(), c.events.end()};
}

std::uint64_t ChipSim::publications(int chip) const {
    std::lock_guard lock(engine_->mutex);
    return engine_->chip(chip).publications;
}

bool ChipSim::hostHasPortOpen(int chip) const {
    std::lock_guard lock(engine_->mutex);
    const SimChip& c = engine_->chip(chip);
    return c.onBus && c.hostOpen;
}

// The predicate is checked again at each wake-up of the engine's condition variable. The result is
// false if `count` ended downloads are not reached before the timeout.
bool ChipSim::waitForDownloads(int chip, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(engine_->mutex);
    const SimChip& c = engine_->chip(chip);
    return engine_->changed.wait_for(lock, timeout, [&] { return c.session && c.session->endedDownloads() >= count; });
}

bool ChipSim::waitForPublication(int chip, std::uint64_t previous, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(engine_->mutex);
    const SimChip& c = engine_->chip(chip);
    return engine_->changed.wait_for(lock, timeout, [&] { return c.onBus && c.publications > previous; });
}

}  // namespace qv::sim
