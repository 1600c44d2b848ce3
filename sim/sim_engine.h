#pragma once
// The simulator's engine: one thread waits on every chip's pseudo-terminal
// (epoll), sees hosts open and close the slaves, paces the bytes both ways and
// runs each chip's boot loader. A wake-up serves only the chips it concerns:
// those with bytes waiting and those whose moment has come. ChipSim is its
// public face.
#include "sim/chip_session.h"
#include "sim/line_pacer.h"
#include "sim/sim_ports.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::sim {

// Bytes read from or queued for a terminal, with the moment the line takes them.
struct Run {
    std::vector<std::uint8_t> bytes;
    TimePoint start;
    std::size_t next = 0;
};

class SimEngine;

struct SimChip final : ChipLink {
    SimChip(SimEngine& engine, int index, ChipConfig config)
        : engine(engine),
          index(index),
          config(std::move(config)),
          rxLine(this->config.baud),
          txLine(this->config.baud) {}

    void send(std::vector<std::uint8_t> bytes, TimePoint notBefore) override;
    void takeOffBus(FaultAction how, int backAfterMs, int comAfter) override;
    void trace(const std::string& line) override;
    std::string portName() const override { return onBus ? "COM" + std::to_string(com) : std::string(); }

    std::optional<TimePoint> deadline() const;

    SimEngine& engine;
    int index;
    ChipConfig config;
    std::unique_ptr<ChipSession> session;

    Pty pty;
    int com = 0;        // the number it has, or comes back with
    int linkedCom = 0;  // the number whose link in ports/ is ours
    int avoidCom = 0;   // the number not to come back as
    bool onBus = false;
    bool hostOpen = false;
    int hostOpens = 0;  // opens of the slave not closed yet
    int watch = -1;     // inotify watch on the slave
    std::uint64_t publications = 0;

    LinePacer rxLine;
    LinePacer txLine;
    std::deque<Run> rx;
    std::deque<Run> tx;
    bool txBlocked = false;

    struct OffBus {
        FaultAction how;
        int backAfterMs;
        int comAfter;
    };
    std::optional<OffBus> goingOff;  // waits until what was sent is out
    std::optional<OffBus> off;       // while off the bus
    std::optional<TimePoint> backAt;
    // A port that bounces: back on the bus, it goes again at `bounceAt`
    // (its chip deaf meanwhile), `bouncesLeft` times more.
    int bouncesLeft = 0;
    std::optional<TimePoint> bounceAt;

    std::deque<std::string> events;

    // The engine thread's bookkeeping: when the chip next needs serving, and
    // what its terminal is watched for.
    std::optional<TimePoint> due;
    bool touched = true;  // serve at the next turn whatever `due` says
    int watchedFd = -1;
    std::uint32_t watchedEvents = 0;
};

class SimEngine {
public:
    explicit SimEngine(SimOptions options) : options(std::move(options)) {}
    ~SimEngine() { stop(); }

    void start();
    void stop();
    void run();

    int pickCom(const SimChip& chip, int wanted);
    void publish(SimChip& chip, int wanted);
    void goOffBus(SimChip& chip, TimePoint now);
    // Every chip's link out of the table and its terminal closed.
    void withdrawAll();
    void comeBack(SimChip& chip, TimePoint now);
    void service(SimChip& chip, TimePoint now);
    void deliver(SimChip& chip, TimePoint now);
    void flush(SimChip& chip, TimePoint now);
    void readInput(SimChip& chip, TimePoint now);
    void hostGone(SimChip& chip, TimePoint now);
    void unwatchHost(SimChip& chip);
    void readHostEvents(TimePoint now);
    // Brings the chip's terminal's watch in line with its state.
    void watchTerminal(SimChip& chip);
    void unwatchTerminal(SimChip& chip);
    void touchAll();
    void wake();

    SimChip& chip(int index) const {
        if (index < 0 || index >= static_cast<int>(chips.size())) {
            throw std::out_of_range("no simulated chip " + std::to_string(index));
        }
        return *chips[static_cast<std::size_t>(index)];
    }

    SimOptions options;
    std::vector<std::unique_ptr<SimChip>> chips;
    std::unique_ptr<SimPortTable> table;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::thread thread;
    int wakeFd = -1;
    // Opens and closes of the slaves: a master cannot tell that a host opened
    // and closed its slave in between two looks.
    int inotifyFd = -1;
    int epollFd = -1;
    std::atomic<bool> stopping{false};
    bool started = false;
};

}  // namespace qv::sim
