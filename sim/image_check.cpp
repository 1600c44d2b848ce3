/*
 * Runs SHA-256 over image bytes as add receives them. When a trailer is expected it also runs a
 * CRC-16, and it holds the latest two bytes back from both, so they can be compared with the CRC
 * at the end.
 */
#include "sim/image_check.h"

#include "wire/crc.h"

namespace qv::sim {

void ImageCheck::feed(const std::uint8_t* data, std::size_t size) {
    sha_.update(data, size);
    if (trailingCrc_) crc_ = crc16Update(crc_, data, size);
}

void ImageCheck::add(const std::uint8_t* data, std::size_t size) {
    if (!trailingCrc_) {
        feed(data, size);
        return;
    }
    // Hold the last two bytes seen back: they may be the trailer.
    if (tailSize_ + size <= 2) {
        for (std::size_t i = 0; i < size; ++i) tail_[tailSize_++] = data[i];
        return;
    }
    // Example: with two bytes held and three arriving, release is 3. Both held bytes and data[0]
    // are hashed, and data[1] and data[2] are held.
    const std::size_t release = tailSize_ + size - 2;
    const std::size_t fromTail = release < tailSize_ ? release : tailSize_;
    feed(tail_.data(), fromTail);
    std::array<std::uint8_t, 2> kept{};
    std::size_t keptSize = 0;
    for (std::size_t i = fromTail; i < tailSize_; ++i) kept[keptSize++] = tail_[i];
    const std::size_t fromData = release - fromTail;
    feed(data, fromData);
    for (std::size_t i = fromData; i < size; ++i) kept[keptSize++] = data[i];
    tail_ = kept;
    tailSize_ = keptSize;
}

bool ImageCheck::trailingCrcMatches() const {
    if (!trailingCrc_) return true;
    if (tailSize_ != 2) return false;
    // The trailer is read most significant byte first.
    return static_cast<std::uint16_t>((tail_[0] << 8) | tail_[1]) == crc_;
}

Sha256Digest ImageCheck::digest() { return sha_.finish(); }

}  // namespace qv::sim
