#include "engine/serial_ex.h"

#include "serial/serial_trace.h"

namespace qv {

SerialEx::SerialEx() : frame(std::make_unique<std::uint8_t[]>(kFrameBufferSize)) {
    openSerialTrace(serialTracePath());
}

}  // namespace qv
