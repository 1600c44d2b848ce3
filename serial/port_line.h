#pragma once
// A port can be opened on a line whose far end the program holds itself,
// instead of on a device. What the tool writes goes to the line at once, and
// what the line hands in is stored, cut into chunks and posted to the window
// as the serial I/O thread does with a device's bytes, on the calling thread,
// with no thread of its own and no waiting. The tests of the batch run their
// chips this way, on a virtual clock.
//
// While a source of lines is set, opening COM<n> asks it first; a port it
// has no line for is opened on its device as always.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

class PortLine {
public:
    // The open port's side, which the line hands its bytes to. Window thread.
    class Receiver {
    public:
        virtual ~Receiver() = default;
        // Bytes as one read of a device gives them.
        virtual void received(const std::uint8_t* data, std::size_t length) = 0;
        // No byte for a while: bytes held back (not a whole frame) are handed on.
        virtual void silence() = 0;
        // The line is gone: a communication error, as a hang-up of a device.
        virtual void hungUp() = 0;
    };

    virtual ~PortLine() = default;
    // A port has been opened on the line; `receiver` is its side until closed().
    virtual void opened(Receiver& receiver) = 0;
    virtual void closed() = 0;
    // The tool writes these bytes.
    virtual void write(const std::uint8_t* data, std::size_t length) = 0;
};

// Gives the line for COM<portNumber>, or null for none.
using PortLineSource = std::function<std::shared_ptr<PortLine>(int portNumber)>;

// Window thread. An empty source: every port is a device's.
void setPortLineSource(PortLineSource source);
std::shared_ptr<PortLine> portLineFor(int portNumber);

}  // namespace qv
