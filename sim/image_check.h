#pragma once
// The checks a chip runs over an image as its packets arrive: SHA-256 of the
// image, and for an image that ends in a CRC-16, the CRC of everything before
// those two bytes. Nothing is held but the last two bytes.
#include "image/sha256.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv::sim {

class ImageCheck {
public:
    // trailingCrc: the image's last two bytes are its CRC-16, most significant
    // byte first, and the digest covers the bytes before them.
    explicit ImageCheck(bool trailingCrc) : trailingCrc_(trailingCrc) {}

    void add(const std::uint8_t* data, std::size_t size);

    // After the last byte: whether the trailing CRC-16 matches (true when the
    // image has none), and the digest of the body.
    bool trailingCrcMatches() const;
    Sha256Digest digest();

private:
    void feed(const std::uint8_t* data, std::size_t size);

    bool trailingCrc_;
    Sha256 sha_;
    std::uint16_t crc_ = 0xFFFF;
    std::array<std::uint8_t, 2> tail_{};
    std::size_t tailSize_ = 0;
};

}  // namespace qv::sim
