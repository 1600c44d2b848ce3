#pragma once
// Image files as the tool reads them, for every test and fuzz target that
// needs one: signed files and .sigx_1 containers with their extra areas.
#include <cstdint>
#include <optional>
#include <vector>

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

// The key block of every signed file made here: 285 bytes, not all zero.
Bytes signedKeyBlock();
// The image parameter block for `application`: its length and SHA-256 in a
// block of 268 bytes, then the block's CRC-32 (272 bytes in all).
Bytes imageParameterBlock(const Bytes& application);
// A signed file (.sig, .sigx): record 1 the key block, record 2 the
// parameter block, record 3 the application, whose length field says
// `announced` bytes (by default the application's size).
Bytes signedFile(const Bytes& application, std::optional<std::uint32_t> announced = std::nullopt);

// An extra area of a container, as its placement header gives it.
struct ExtraPart {
    std::uint8_t eraseOnly = 0;
    std::uint8_t encrypted = 0;
    std::uint32_t startAddress = 0x01010000;
    std::uint32_t length = 0;
    Bytes content;
};
// The extra part of a container: AA 04, a 32-bit value the tool skips, the
// number of areas; then each area marked AA 05, AA 06, ..., with its length,
// its placement header and its content.
Bytes extraAreasPart(const std::vector<ExtraPart>& extras);
// A .sigx_1 container: the signed file, then the extra part.
Bytes containerFile(const Bytes& application, const std::vector<ExtraPart>& extras);

}  // namespace qv::test
