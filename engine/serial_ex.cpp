/*
 * Gives each channel record its frame buffer as an anonymous private mapping of kFrameBufferSize
 * bytes, freed by munmap in the deleter. A failed mapping throws std::bad_alloc, and every
 * construction also opens the serial trace.
 */
#include "engine/serial_ex.h"

#include "serial/serial_trace.h"

#include <new>
#include <sys/mman.h>

namespace qv {

namespace {

FrameBuffer zeroedFrameBuffer() {
    void* pages = ::mmap(nullptr, kFrameBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return FrameBuffer(static_cast<std::uint8_t*>(pages));
}

}  // namespace

void FreeFrameBuffer::operator()(std::uint8_t* bytes) const { ::munmap(bytes, kFrameBufferSize); }

SerialEx::SerialEx() : frame(zeroedFrameBuffer()) { openSerialTrace(serialTracePath()); }

}  // namespace qv
