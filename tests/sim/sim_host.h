#pragma once
// The host's side of a simulated chip's port, for the tests: frames built by
// hand from the wire layout, and a raw terminal that reads the chip's frames.
#include "image/sha256.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::simtest {

using Bytes = std::vector<std::uint8_t>;

// 55, command, L (little-endian), payload, CRC-16 (low byte first).
Bytes hostFrame(std::uint8_t command, const Bytes& payload);
Bytes keyBlockFrame(std::uint16_t stage, const Bytes& keyBlock);  // keyBlock: 285 bytes
// The 272-byte parameter block: 7 zero bytes, erase flag, length, digest and
// 224 zero bytes, CRC-32/MPEG-2 of the first 268 bytes.
Bytes parameterBlock(std::uint32_t length, const Sha256Digest& digest, bool eraseAll = false);
Bytes parameterFrame(const Bytes& block);
Bytes dataFrame(const std::uint8_t* data, std::size_t size);
Bytes extraHeaderFrame(bool eraseOnly, bool encrypted, std::uint32_t address, std::uint32_t length,
                       const Sha256Digest& digest);
Bytes extraDataFrame(const std::uint8_t* data, std::size_t size);
Bytes extraFinishFrame();
Bytes syncPattern();

Bytes randomBytes(std::size_t size, unsigned seed);
Sha256Digest digestOf(const Bytes& data);
Bytes withBigEndianCrc16(Bytes data);  // a Q7 image: data, then its CRC-16 high byte first

struct ChipFrame {
    std::uint8_t command = 0;
    Bytes payload;
    bool crcOk = false;
    Bytes skipped;  // bytes before the frame
    std::uint8_t status() const { return payload.empty() ? 0xFF : payload[0]; }
};

// Opens a published port as the tool does: raw, not the controlling terminal.
class Host {
public:
    explicit Host(const std::string& path);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void send(const Bytes& bytes);
    // The next chip frame (0xAA, command, L ...), or nothing within the time.
    std::optional<ChipFrame> readFrame(int timeoutMs = 2000);
    // True when nothing at all arrives within the time.
    bool silentFor(int ms);
    // True when the chip side went away (hang-up) within the time.
    bool hungUp(int timeoutMs);
    void close();

private:
    int fd_ = -1;
    Bytes pending_;
};

using test::readFileBytes;
using test::TempDir;

}  // namespace qv::simtest
