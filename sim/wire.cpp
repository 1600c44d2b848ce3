/*
 * Builds the byte frames a simulated chip sends, its status and identity replies among them, and
 * checks the CRC of a received frame against the same layout.
 */
#include "sim/wire.h"

#include "wire/crc.h"

#include <cstdio>

namespace qv::sim {

namespace {

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

std::vector<std::uint8_t> chipFrame(std::uint8_t command, const std::uint8_t* payload, std::size_t size) {
    std::vector<std::uint8_t> frame;
    frame.reserve(size + 6);
    frame.push_back(kChipLead);
    frame.push_back(command);
    // The length counts the payload plus the two CRC bytes: a status frame's one-byte payload
    // gives 3, and that whole frame is 7 bytes.
    putLe16(frame, static_cast<std::uint16_t>(size + 2));
    frame.insert(frame.end(), payload, payload + size);
    // The CRC covers the lead byte, command and length as well as the payload.
    putLe16(frame, crc16(frame.data(), frame.size()));
    return frame;
}

std::vector<std::uint8_t> statusFrame(std::uint8_t command, std::uint8_t status) {
    return chipFrame(command, &status, 1);
}

std::vector<std::uint8_t> identityFrame(const ChipIdentity& identity) {
    std::vector<std::uint8_t> payload;
    payload.reserve(kIdentityPayloadSize);
    putLe16(payload, identity.stage);
    for (int shift = 40; shift >= 0; shift -= 8) {
        // Six bytes of the CSN, most significant first, unlike the little-endian fields around it.
        payload.push_back(static_cast<std::uint8_t>((identity.csn >> shift) & 0xFF));
    }
    putLe16(payload, identity.debugTiming);
    putLe16(payload, static_cast<std::uint16_t>(identity.cInfo));
    payload.insert(payload.end(), identity.esn.begin(), identity.esn.end());
    putLe16(payload, identity.productTiming);
    putLe16(payload, static_cast<std::uint16_t>(identity.eInfo));
    putLe16(payload, static_cast<std::uint16_t>(identity.appVersion));
    return chipFrame(kCmdIdentity, payload.data(), payload.size());
}

bool frameCrcMatches(const std::uint8_t* frame, std::size_t size) {
    // Six bytes is the smallest frame: lead, command, two length bytes, an empty payload and two
    // CRC bytes.
    if (size < 6) return false;
    return crc16(frame, size - 2) == readLe16(frame + size - 2);
}

std::string csnText(std::uint64_t csn) {
    char text[16];
    // Only the low 48 bits are printed, zero-padded, so 0x0a0000000001 gives "0a0000000001".
    std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(csn & 0xFFFFFFFFFFFFull));
    return text;
}

}  // namespace qv::sim
