#pragma once
// Binding the channel rows to ports: turning the rows' port choices into open
// ports for a batch, following a USB chip that drops off the bus and comes
// back, and the ports that come and go (ports/device_change.cpp). It drives
// the batch through its public operations. Window thread only.
#include "engine/chip_port_follower.h"
#include "engine/download_batch.h"
#include "engine/timer_ids.h"
#include "platform/message_loop.h"
#include "ports/chip_port_claims.h"
#include "ports/port_enumeration.h"
#include "ports/port_rows.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

constexpr std::uint32_t kPortGonePeriodMs = 100;
constexpr std::uint32_t kReenumerateFirstPeriodMs = 100;
constexpr std::uint32_t kReenumerateAfterGonePeriodMs = 500;

// Follows the batch's chips on their USB ports (the batch hands every chip
// port it closes to it): the timers kPortGoneTimerBase and
// kReenumerateTimerBase are its own.
class ChannelPorts : public ChipPortFollower {
public:
    ChannelPorts(MessageLoop& loop, DownloadBatch& batch, PortRows& rows);
    ~ChannelPorts() override;
    ChannelPorts(const ChannelPorts&) = delete;
    ChannelPorts& operator=(const ChannelPorts&) = delete;

    // ---- Ports of the rows (ports/channel_ports.cpp) ----
    // A batch starts: no chip port is any row's yet, and no chip of the
    // last batch is followed any more.
    void beginBatch();
    // Stop: the chips of the batch are followed no more.
    void endBatch();
    // ChipPortFollower: starts the port-gone watch of COM<portNumber>, or
    // with `reenumerate` the search for the chip's next port.
    void followChip(int portNumber, bool reenumerate) override;
    // The COM number a row's choice names; "USB" takes the first free chip
    // port (throws with UI text 17 when there is none).
    int portFromChoice(const std::string& choice);
    // Opens the port for the row's channel; a "USB" row shows it as bound.
    // A chip port opened is the row's until it is seen gone.
    bool openChannelPort(int portNumber, int row);
    // Opens the port of every chosen row that has none open and starts its
    // sync phase. `failHard` (command line): a row without a port, or whose
    // port does not open, ends.
    void openChannelPorts(bool failHard);
    // During a USB batch: each free chip port, lowest COM number first, is
    // opened for the first row waiting for a chip, whose sync phase starts at
    // once. A port is free when no record has it open and no row claims it.
    void offerFreeChipPorts();
    // The timers of following a USB chip (kPortGoneTimerBase,
    // kReenumerateTimerBase) and kDeviceRelistTimer; false for any other.
    bool onTimer(int timerId);
    // The port failed and its channel let it go: it is no row's any more.
    void releasePort(int portNumber);

    // ---- Ports that come and go (ports/device_change.cpp) ----
    // WM_DEVICECHANGE, for an arrival or a removal; other events are ignored.
    // The USB serial ports are listed once and every change against portList
    // is handled, whichever event announced it: ports gone are unbound (a row
    // showing one loses its selection), then ports come.
    //  - During a USB batch a chip port that comes is opened for the first
    //    row waiting for a chip, whose sync phase starts at once; any other
    //    port is left alone, and no row loses its "USB".
    //  - Otherwise each new port is bound to the lowest row that holds none
    //    and did not choose "USB", and selected there; during a batch the
    //    chosen rows' ports are opened.
    // When the listing shows no change, it is taken again by timer
    // (kDeviceRelistTimer, every 200 ms for at most 2 s): the window thread
    // never waits for a device.
    void onDeviceChange(WParam event);
    // Gives row r the r-th port of `ports`, for rows 0 to min(count, number
    // of ports) - 1, each box listing "USB" then `ports`, and records every
    // row given a port in `assignedPorts`, so that a device arriving later
    // goes to a row that has none. "USB" is a choice and binds no row.
    void assignPortsInOrder(int count, const PortNameSet& ports);

    // The ports listed last, and which row each bound port serves.
    PortNameSet portList;
    std::vector<std::pair<std::string, int>> assignedPorts;
    // WM_DEVICECHANGE goes to this hook, which the device follower sets.
    std::function<void(WParam event, LParam change)> deviceChangeHandler;

private:
    // The first row choosing "USB" whose channel has no port open and has
    // not ended; -1 when none waits for a chip.
    int rowWaitingForChip() const;
    // The present chip ports no record has open and no row claims, by COM
    // number, those that last brought a chip done with at the end; claims
    // of ports gone end on the way.
    std::vector<PresentPort> freeChipPorts();
    // Opens `port` for `row`, which waits no more for the chip it had: its
    // port-gone watch and its search end. False when it does not open.
    bool giveChipPort(const PresentPort& port, int row);
    // Every row waiting for a chip port has its search running, also while
    // its watch for the last chip runs: a row given a port ends the search
    // of its number, which another row waiting may share, and a row that
    // found no chip at the start has none.
    void keepWaitingRowsSearching();
    // Whether COM<portNumber> is still the port its row claimed (or, never
    // claimed, still a chip port).
    bool chipPortStillThere(int portNumber);
    void onPortGoneWatch(int portNumber);
    void onReenumerate(int portNumber);
    void onDeviceRelistTimer();
    // The port named `name` is no row's any more.
    void forgetAssigned(const std::string& name);
    // Lists the USB serial ports once and handles every change against
    // portList. False when nothing changed.
    bool takeChanges();
    void unbindRemoved(const std::string& name);
    void noteArrivedInUsbBatch(const std::string& name);
    void bindToFreeRows(const std::vector<std::string>& added, const PortNameSet& current);
    int lowestFreeChannel() const;

    // Kills the timers that follow the chip last on COM<portNumber>.
    void stopFollowing(int portNumber);

    MessageLoop& loop_;
    DownloadBatch& batch_;
    PortRows& rows_;
    ChipPortClaims claims_;
    // The chip ports present when the batch started: one that is not has
    // come (back) since, and is not closed again to make it reset.
    std::vector<PortIdentity> portsAtStart_;
    int deviceRelistTicks_ = 0;  // ticks of kDeviceRelistTimer since the wait began
};

}  // namespace qv
