#pragma once
// What the serial I/O thread tells the window thread about a port's received bytes.
//
// WM_SERIAL_DATA carries one chunk:
//   lParam  a heap ReceivedChunk*; the message's handler owns it from the
//           moment it is posted and takes it with takeReceivedChunk().
//   wParam  1 when the chunk is unknown data handed on because a frame header
//           followed it, 0 otherwise (the same as `followedByHeader`).
// The bytes themselves stay in the port's receive ring; the handler moves
// exactly `length` of them out, in message order (SerialExRegistry::
// copyFrameAsHex), so chunks must never be skipped.
//
// WM_SERIAL_ERROR: wParam = COM number, lParam = 0. Posted once per opening,
// after which the port receives and sends nothing until it is closed.
#include "platform/message_loop.h"
#include "platform/window_messages.h"

#include <cstdint>
#include <memory>

namespace qv {

struct ReceivedChunk {
    int length = 0;                 // bytes of the chunk, starting at the ring's readIndex
    bool complete = false;          // one whole device frame; false: unknown data
    int portNumber = 0;             // COM number of the port that received it
    bool followedByHeader = false;  // unknown data cut off by a frame header
    std::uint64_t openingId = 0;    // which opening of the port received it (SerialPort::openingId)
};

inline LParam chunkToLParam(ReceivedChunk* chunk) { return reinterpret_cast<LParam>(chunk); }

// Takes ownership of the chunk a WM_SERIAL_DATA message carries.
inline std::unique_ptr<ReceivedChunk> takeReceivedChunk(LParam lParam) {
    return std::unique_ptr<ReceivedChunk>(reinterpret_cast<ReceivedChunk*>(lParam));
}

// Once the ports are closed: frees the chunks of every message still queued,
// unread, and drops the rest.
inline void releaseQueuedChunks(MessageLoop& loop) {
    loop.releaseQueued([](unsigned message, WParam, LParam lParam) {
        if (message == WM_SERIAL_DATA) takeReceivedChunk(lParam);
    });
}

}  // namespace qv
