#pragma once
// Line settings of an open serial device. Kept apart from the rest because
// the kernel's termios2 definitions clash with the C library's <termios.h>.
#include <string>

namespace qv {

// Raw 8N1, no flow control, no echo, receiver on, modem control lines
// ignored, reads that return EAGAIN when nothing is waiting, and `baudRate`
// on both directions. False when the device refuses the settings or the rate.
bool configureRawPort(int fd, int baudRate);

// Holds RTS inactive. Devices without modem lines (pseudo-terminals) pass.
bool clearRts(int fd);

// Asks the driver to hand short replies on at once: the low-latency flag and,
// on USB adapters that have one, a latency timer of 1 ms. Quietly does
// nothing where the device has no such setting.
void requestLowLatency(int fd, const std::string& devicePath);

// Empties both driver queues.
bool flushPortQueues(int fd);

// Claims the device for this process (TIOCEXCL and an exclusive lock, which
// also holds against a privileged second opener; the lock alone on a
// pseudo-terminal, whose TIOCEXCL would outlive a killed process). False
// when it is taken.
bool claimExclusive(int fd);

// Gives the claim up (TIOCNXCL) and closes the descriptor. A
// pseudo-terminal keeps its exclusive flag past the close for as long as
// its other side is open, so every close of a claimed port goes through
// here: otherwise no ordinary user could open it again.
void releaseAndClose(int fd);

}  // namespace qv
