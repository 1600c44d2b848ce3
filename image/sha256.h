#pragma once
// SHA-256 (FIPS 180-4), fed in pieces.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(const std::uint8_t* data, std::size_t length);
    Sha256Digest finish();  // the object must not be used afterwards

private:
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> block_;
    std::size_t blockUsed_ = 0;
    std::uint64_t totalBytes_ = 0;
};

Sha256Digest sha256(const std::uint8_t* data, std::size_t length);

}  // namespace qv
