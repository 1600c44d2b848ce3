#pragma once
// Every window timer of the program, in one table. A channel's timers take
// their ids from its COM number N (below 1000): the range's base + N.
namespace qv {

// ---- A channel's timers, base + N ----
constexpr int kSyncTimerBase = 0;              // (re)sends the sync pattern
constexpr int kReplyWatchdogTimerBase = 1000;  // no reply within the reply time-out
constexpr int kGapTimerBase = 3000;            // the pause after a success
constexpr int kPortGoneTimerBase = 4000;       // waits for a chip's USB port to go
constexpr int kReenumerateTimerBase = 7000;    // looks for a chip's USB port again
constexpr int kDelayedSendTimerBase = 8000;    // the send delay of a step-2 or step-3 frame

// ---- The window's own timers ----
constexpr int kRunLimitTimer = 5000;        // the run limit of a command-line run
constexpr int kDeviceRelistTimer = 6000;    // looks again for a device change that did not show yet
constexpr int kStationFiguresTimer = 9000;  // refreshes the station figures under the rows
constexpr int kStationLineTimer = 9001;     // a headless station prints its figures
constexpr int kUpkeepTimer = 9002;          // kept records retried, changed counters saved
constexpr int kWatchdogTimer = 9003;        // pings the service manager's watchdog

// Whether `timerId` is one of the channel timers based at `base`.
constexpr bool isTimerOf(int timerId, int base) { return timerId >= base && timerId < base + 1000; }

}  // namespace qv
