/*
 * Keeps the batch's channel records and looks them up by open COM number. findByPort throws when
 * no open port matches. copyFrameAsHex builds on it: it moves a received chunk from the port's
 * ring into the record's frame and renders those bytes as hex text.
 */
#include "engine/serial_ex_registry.h"

#include "platform/hex_text.h"

#include <algorithm>
#include <cstdio>

namespace qv {

NotFindSerialExObjectException::NotFindSerialExObjectException(const std::string& text) : message_("Error : " + text) {}

void SerialExRegistry::reset(int count, bool baudIs2MFlag) {
    records.clear();
    for (int i = 0; i < count; ++i) records.push_back(std::make_shared<SerialEx>());
    baudIs2M = baudIs2MFlag;
}

int SerialExRegistry::baudRate() const { return baudIs2M ? kBaudRate2M : kBaudRate921600; }

SerialEx& SerialExRegistry::findByPort(int portNumber) const {
    for (const auto& record : records) {
        if (record && record->port.isOpen && record->port.portNumber == portNumber) return *record;
    }
    char text[96];
    std::snprintf(text, sizeof text, "未找到串口[%d]的SerialEx对象\n", portNumber);
    throw NotFindSerialExObjectException(text);
}

SerialEx* SerialExRegistry::findChunkOwner(const ReceivedChunk& chunk) const {
    for (const auto& record : records) {
        // Only the first open record on the COM number decides the result. A different opening id
        // means the chunk belongs to an earlier opening, so the search stops with null.
        if (record && record->port.isOpen && record->port.portNumber == chunk.portNumber) {
            return record->port.openingId() == chunk.openingId ? record.get() : nullptr;
        }
    }
    return nullptr;
}

std::string SerialExRegistry::copyFrameAsHex(int portNumber, int length) const {
    SerialEx& record = findByPort(portNumber);
    // The length is clamped so the copy stays inside the buffer: -3 becomes 0 and 700,000 becomes
    // 655,500. frameLength then holds whatever takeReceived returned, and a negative return is
    // hexed as 0 bytes.
    const int wanted = std::clamp(length, 0, kFrameBufferSize);
    record.frameLength = record.port.takeReceived(record.frame.get(), wanted);
    std::string text;
    text.reserve(2 * static_cast<std::size_t>(record.frameLength));
    appendHex(text, record.frame.get(), static_cast<std::size_t>(std::max(record.frameLength, 0)));
    return text;
}

}  // namespace qv
