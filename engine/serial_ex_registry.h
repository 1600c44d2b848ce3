#pragma once
// The channel records of a batch in row order, looked up by COM number.
#include "engine/serial_ex.h"
#include "serial/received_chunk.h"

#include <memory>
#include <exception>
#include <string>
#include <vector>

namespace qv {

// Thrown when no record has an open port with the COM number asked for. Its
// text is "Error : " followed by the text given.
class NotFindSerialExObjectException : public std::exception {
public:
    explicit NotFindSerialExObjectException(const std::string& text);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class SerialExRegistry {
public:
    // Entry i is the record of channel row i. Shared pointers, so that code
    // may work on a copy of the list.
    std::vector<std::shared_ptr<SerialEx>> records;
    bool baudIs2M = false;

    // Replaces the records with `count` new ones (the old ones are dropped;
    // a dropped record still open is closed when its last owner lets go) and
    // stores the baud flag.
    void reset(int count, bool baudIs2MFlag);
    int baudRate() const;  // 2,000,000 with baudIs2M, else 921,600

    // The first record whose port is open on COM<portNumber>; throws
    // NotFindSerialExObjectException("未找到串口[%d]的SerialEx对象\n").
    SerialEx& findByPort(int portNumber) const;
    // The record that received `chunk`, or null when the port has been
    // closed (or closed and reopened) since: such a late chunk's bytes are
    // gone and it must be dropped without touching the ring.
    SerialEx* findChunkOwner(const ReceivedChunk& chunk) const;

    // Moves the chunk's `length` bytes from the port's ring into the record's
    // `frame` (setting `frameLength`) and returns them as upper-case hex text
    // without separators. Throws like findByPort.
    std::string copyFrameAsHex(int portNumber, int length) const;
};

}  // namespace qv
