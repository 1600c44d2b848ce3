#pragma once
// A signed image file as the tool reads it: the key block, the parameter
// block (the application's length and SHA-256, its CRC-32) and the
// application, each a record of its own.
#include "image/sha256.h"
#include "wire/crc.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv::test {

inline std::vector<std::uint8_t> signedImageFile(const std::vector<std::uint8_t>& application) {
    const auto putLong = [](std::vector<std::uint8_t>& bytes, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    std::vector<std::uint8_t> file;
    const auto appendRecord = [&](std::uint8_t number, const std::vector<std::uint8_t>& body) {
        file.push_back(0xAA);
        file.push_back(number);
        putLong(file, static_cast<std::uint32_t>(body.size()));
        file.insert(file.end(), body.begin(), body.end());
    };
    std::vector<std::uint8_t> keyBlock(285);
    for (std::size_t i = 0; i < keyBlock.size(); ++i) keyBlock[i] = static_cast<std::uint8_t>(i * 7 + 0x5A);
    keyBlock[0] = 0x01;
    std::vector<std::uint8_t> parameters(268, 0);
    const auto length = static_cast<std::uint32_t>(application.size());
    for (int i = 0; i < 4; ++i) {
        parameters[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    const Sha256Digest digest = sha256(application.data(), application.size());
    std::copy(digest.begin(), digest.end(), parameters.begin() + 12);
    putLong(parameters, crc32Mpeg2(parameters.data(), 268));
    appendRecord(0x01, keyBlock);
    appendRecord(0x02, parameters);
    appendRecord(0x03, application);
    return file;
}

}  // namespace qv::test
