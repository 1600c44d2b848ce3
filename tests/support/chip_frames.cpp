/*
 * Builds byte frames as a chip sends them. writeChipFrame lays down the 0xAA start byte, the
 * command, a little-endian length of payload plus 2, the payload and a CRC-16 over all of those,
 * and chipFrame, statusReply and identityFrame all build on it. identityPayload packs an
 * Identity's fields as little-endian words around 16 fixed ESN bytes.
 */
#include "support/chip_frames.h"

#include "wire/crc.h"

namespace qv::test {

namespace {

void putWord(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

void writeChipFrame(Bytes& frame, std::uint8_t command, const Bytes& payload) {
    // assign drops any earlier content of a reused frame, so nothing from a previous reply is left
    // behind.
    frame.assign({0xAA, command});
    // L counts the payload plus the two CRC bytes: a one-byte status gives L = 3 and a whole frame
    // of 6 bytes.
    putWord(frame, static_cast<std::uint16_t>(payload.size() + 2));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The CRC covers the start byte, command, length and payload, and is appended low byte first
    // like the length.
    putWord(frame, crc16(frame.data(), frame.size()));
}

Bytes chipFrame(std::uint8_t command, const Bytes& payload) {
    Bytes frame;
    writeChipFrame(frame, command, payload);
    return frame;
}

Bytes statusReply(std::uint8_t command, std::uint8_t status) { return chipFrame(command, {status}); }

Bytes identityPayload(const Identity& identity) {
    Bytes payload;
    putWord(payload, identity.stage);
    payload.insert(payload.end(), identity.csn.begin(), identity.csn.end());
    putWord(payload, identity.debugTiming);
    putWord(payload, static_cast<std::uint16_t>(identity.cInfo));
    // The ESN bytes are always 0xE0 to 0xEF; Identity has no field for them.
    for (int i = 0; i < 16; ++i) {
        payload.push_back(static_cast<std::uint8_t>(0xE0 + i));
    }
    putWord(payload, identity.productTiming);
    putWord(payload, static_cast<std::uint16_t>(identity.eInfo));
    putWord(payload, static_cast<std::uint16_t>(identity.appVersion));
    return payload;
}

Bytes identityFrame(const Identity& identity) { return chipFrame(0x01, identityPayload(identity)); }

}  // namespace qv::test
