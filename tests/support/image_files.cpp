/*
 * Builds image files byte by byte for tests. Every record is an 0xAA byte, a record number, a
 * little-endian 32-bit announced length and the body. signedFile chains the key block, the
 * parameter block for the application and the application itself as records 1 to 3. containerFile
 * appends extraAreasPart's header and its numbered area records after that.
 */
#include "support/image_files.h"

#include "image/sha256.h"
#include "wire/crc.h"

#include <algorithm>

namespace qv::test {

namespace {

void putLong(Bytes& bytes, std::uint32_t value) {
    // Little-endian: the low byte goes first.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void appendRecord(Bytes& file, std::uint8_t number, std::uint32_t announced, const Bytes& body) {
    file.push_back(0xAA);
    file.push_back(number);
    // The announced length is written as given, not taken from the body, so a record can claim a
    // length its body does not have.
    putLong(file, announced);
    file.insert(file.end(), body.begin(), body.end());
}

}  // namespace

Bytes signedKeyBlock() {
    Bytes keyBlock(285);
    // The 8-bit product wraps, which gives a repeating pattern; byte 0 is then forced to 1.
    for (std::size_t i = 0; i < keyBlock.size(); ++i) keyBlock[i] = static_cast<std::uint8_t>(i * 7 + 0x5A);
    keyBlock[0] = 0x01;
    return keyBlock;
}

Bytes imageParameterBlock(const Bytes& application) {
    Bytes parameters(268, 0);
    const auto length = static_cast<std::uint32_t>(application.size());
    for (int i = 0; i < 4; ++i) {
        // The application length goes to bytes 8 to 11, little-endian; bytes 0 to 7 stay zero.
        parameters[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    const Sha256Digest digest = sha256(application.data(), application.size());
    // The 32-byte digest fills bytes 12 to 43; the rest of the 268 stay zero.
    std::copy(digest.begin(), digest.end(), parameters.begin() + 12);
    // The CRC-32 is computed over the 268 bytes and appended, making 272.
    putLong(parameters, crc32Mpeg2(parameters.data(), 268));
    return parameters;
}

Bytes signedFile(const Bytes& application, std::optional<std::uint32_t> announced) {
    Bytes file;
    const Bytes keyBlock = signedKeyBlock();
    const Bytes parameters = imageParameterBlock(application);
    appendRecord(file, 0x01, static_cast<std::uint32_t>(keyBlock.size()), keyBlock);
    appendRecord(file, 0x02, static_cast<std::uint32_t>(parameters.size()), parameters);
    appendRecord(file, 0x03, announced.value_or(static_cast<std::uint32_t>(application.size())), application);
    return file;
}

Bytes extraAreasPart(const std::vector<ExtraPart>& extras) {
    // The count is cast to one byte, so more than 255 areas would wrap.
    Bytes part{0xAA, 0x04, 0x12, 0x34, 0x56, 0x78, static_cast<std::uint8_t>(extras.size())};
    std::uint8_t marker = 0x05;
    for (const ExtraPart& extra : extras) {
        Bytes body{extra.eraseOnly, extra.encrypted};
        putLong(body, extra.startAddress);
        putLong(body, extra.length);
        body.insert(body.end(), extra.content.begin(), extra.content.end());
        // Markers run 0x05, 0x06 and onward, one per area. The body is the two flags, the start
        // address, the length field as given and the content, so the length need not match the
        // content.
        appendRecord(part, marker++, static_cast<std::uint32_t>(body.size()), body);
    }
    return part;
}

Bytes containerFile(const Bytes& application, const std::vector<ExtraPart>& extras) {
    // The application record announces its true size here.
    Bytes file = signedFile(application);
    const Bytes part = extraAreasPart(extras);
    file.insert(file.end(), part.begin(), part.end());
    return file;
}

}  // namespace qv::test
