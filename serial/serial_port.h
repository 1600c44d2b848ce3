#pragma once
// A channel's serial port: the device, opened exclusively and set raw 8N1 at
// the batch's baud rate, and the 655,500-byte receive ring. The serial I/O
// thread (port_io_thread.h), one for all ports, fills the ring, cuts the
// stream into chunks (FrameDelimiter) and posts them to the window thread,
// and finishes writes the device could not take at once.
//
// Threads: open, close, write and takeReceived run on the window thread
// only. The I/O thread touches nothing but the shared state behind
// `state_`, which outlives the SerialPort when the thread does not let go
// of it in time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qv {

class MessageLoop;

constexpr int kRingSize = 655'500;
constexpr int kBaudRate921600 = 921'600;
constexpr int kBaudRate2M = 2'000'000;
// How long close waits for the I/O thread to let go of the port.
constexpr int kReaderStopWaitMs = 1'000;
// A frame the device has not taken in full within this time is a
// communication error (WM_SERIAL_ERROR).
constexpr int kWriteTimeoutMs = 5'000;

class SerialPort {
public:
    SerialPort();
    ~SerialPort();  // closes the port
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens COM<portNumber> through the port table (ports/COM<n>), configures
    // it (exclusive, raw 8N1, no flow control, RTS cleared, `baudRate`, both
    // queues flushed, low latency where the driver has it), allocates a fresh
    // ring and hands the port to the I/O thread, which posts WM_SERIAL_DATA and
    // WM_SERIAL_ERROR to `ownerWindow` (may be null: chunks are then
    // dropped). True when open; an open port returns true and changes
    // nothing. A failed open releases everything it took. A port for which
    // the source of lines has a line (port_line.h) is opened on that line.
    bool open(int portNumber, int baudRate, MessageLoop* ownerWindow);
    // Why the last open failed: the device and the system's reason, with a
    // hint for the usual causes; empty after one that worked.
    const std::string& openFailure() const { return openFailure_; }

    // Takes the port from the I/O thread (waiting up to kReaderStopWaitMs for
    // it to let go), closes the device,
    // logs "串口[%d]关闭\n" and sets portNumber to 0. After close returns no
    // further message of this opening is posted. Always true.
    bool close();

    // Sends the bytes in order after everything written before. Never
    // blocks: what the device does not take at once is queued and written by
    // the I/O thread. False (nothing sent) when the port is not open or
    // has already reported a communication error.
    bool write(const std::uint8_t* data, std::size_t length);

    // Moves `length` received bytes from readIndex into `out` and advances
    // readIndex, wrapping at the ring's end. Copies at most the bytes the
    // I/O thread has stored and not yet handed over; returns the number copied.
    int takeReceived(std::uint8_t* out, int length);

    // Ring positions (0 .. kRingSize-1): the next byte the I/O thread stores, the
    // next byte takeReceived moves out. Both are 0 after every open.
    int writeIndex() const;
    int readIndex() const;
    // The ring of the current opening; null while closed.
    const std::uint8_t* ring() const;
    // Identifies the current opening among all openings of all ports in the
    // process (0 while closed); chunks carry the id of the opening that
    // received them.
    std::uint64_t openingId() const;
    MessageLoop* ownerWindow() const;
    // The I/O thread has reported a communication error for this opening.
    bool failed() const;

    // COM number of the open port, 0 when closed; read by the registry and
    // the port searches, which find a record only while its port is open.
    int portNumber = 0;
    bool isOpen = false;

    struct State;  // shared with the I/O thread

private:
    std::shared_ptr<State> state_;
    std::string openFailure_;
};

}  // namespace qv
