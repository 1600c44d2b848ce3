#include "engine/serial_ex.h"

#include "serial/serial_trace.h"

#include <cstdlib>
#include <new>

namespace qv {

namespace {

FrameBuffer zeroedFrameBuffer() {
    FrameBuffer buffer(static_cast<std::uint8_t*>(std::calloc(kFrameBufferSize, 1)));
    if (!buffer) throw std::bad_alloc();
    return buffer;
}

}  // namespace

void FreeFrameBuffer::operator()(std::uint8_t* bytes) const { std::free(bytes); }

SerialEx::SerialEx() : frame(zeroedFrameBuffer()) {
    openSerialTrace(serialTracePath());
}

}  // namespace qv
