#pragma once
// The chip's view of the wire: the frames it sends and the byte helpers it
// reads the host's frames with.
#include "sim/chip_sim.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::sim {

constexpr std::uint8_t kHostLead = 0x55;
constexpr std::uint8_t kChipLead = 0xAA;
constexpr std::uint8_t kSyncByte = 0x99;
constexpr int kSyncLength = 10;

constexpr std::uint8_t kCmdIdentity = 0x01;
constexpr std::uint8_t kCmdKeyBlock = 0x02;
constexpr std::uint8_t kCmdParameters = 0x03;
constexpr std::uint8_t kCmdData = 0x04;
constexpr std::uint8_t kCmdVerify = 0x05;
constexpr std::uint8_t kCmdExtra = 0x06;
constexpr std::uint8_t kCmdFinal = 0x10;

constexpr std::uint8_t kStatusOk = 0;
constexpr std::uint8_t kStatusCrc = 1;
constexpr std::uint8_t kStatusLength = 2;
constexpr std::uint8_t kStatusVerify = 3;
constexpr std::uint8_t kStatusResend = 4;
constexpr std::uint8_t kStatusStep = 5;
constexpr std::uint8_t kStatusAddress = 6;

constexpr std::size_t kKeyBlockSize = 285;
constexpr std::size_t kParameterBlockSize = 272;
constexpr std::size_t kPacketSize = 1024;
constexpr std::size_t kExtraHeaderSize = 42;  // after the sub-command byte
constexpr std::size_t kIdentityPayloadSize = 34;

inline std::uint16_t readLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// AA, command, L, payload, CRC-16 (low byte first).
std::vector<std::uint8_t> chipFrame(std::uint8_t command, const std::uint8_t* payload, std::size_t size);
std::vector<std::uint8_t> statusFrame(std::uint8_t command, std::uint8_t status);
std::vector<std::uint8_t> identityFrame(const ChipIdentity& identity);

// True when the frame's last two bytes are the CRC-16 of the rest, low byte first.
bool frameCrcMatches(const std::uint8_t* frame, std::size_t size);

std::string csnText(std::uint64_t csn);  // 12 lowercase hex digits

}  // namespace qv::sim
