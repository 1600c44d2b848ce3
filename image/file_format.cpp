/*
 * Fills the engine's requests for every image object: the base class cuts the application data
 * into 1024-byte packets read through a shared file handle, unsigned images build their type-2 and
 * type-3 blocks from zeros, dataLength and the check area, and signed images copy their stored
 * records. dataLength must be set through setDataLength before any request is filled.
 */
#include "image/file_format.h"

#include "image/text_helpers.h"
#include "platform/format_text.h"
#include "wire/crc.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qv {

namespace {

constexpr int kType3BodySize = kType3BlockSize - 4;  // before its CRC-32

// Appends `count` bytes at `txLength`, refusing to run past the buffer.
void appendTx(std::span<std::uint8_t> tx, int& txLength, const std::uint8_t* data, int count) {
    // A negative txLength or a block that would pass the end of tx throws before copying, leaving
    // both unchanged.
    if (txLength < 0 || static_cast<std::size_t>(txLength) + count > tx.size()) {
        throw std::length_error("transmit buffer too small for the request");
    }
    std::memcpy(tx.data() + txLength, data, static_cast<std::size_t>(count));
    txLength += count;
}

}  // namespace

BaseFileFormatInterface::BaseFileFormatInterface(const std::string& path)
    : filePath(path), extension(fileExtension(path)) {}

void BaseFileFormatInterface::loadFile(const std::string&) {}

void BaseFileFormatInterface::fillRequest(int, int, bool, std::span<std::uint8_t>, int&) {}

void BaseFileFormatInterface::setDataLength(std::uint64_t length, const std::string& path) {
    // dataLength and the packet arithmetic are 32-bit signed, so 2^31 - 1 bytes is the largest
    // size accepted.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("文件大小超出范围(需小于2GB),路径为:[" + path + "]");
    }
    dataLength = static_cast<std::int32_t>(length);
    // Rounds up: 2500 bytes give (2500 + 1023) / 1024 = 3 packets, the third carrying 2500 - 2048
    // = 452 bytes.
    packetCount = static_cast<std::int32_t>((length + kPacketDataSize - 1) / kPacketDataSize);
}

void BaseFileFormatInterface::fillDataPacket(int packetNumber, std::span<std::uint8_t> tx, int& txLength) {
    if (packetNumber < 1 || packetNumber > packetCount) {
        txLength = 0;  // no such packet: the application data is complete
        return;
    }
    const int n = packetNumber < packetCount ? kPacketDataSize : dataLength - (packetCount - 1) * kPacketDataSize;
    if (tx.size() < static_cast<std::size_t>(n) + 4) {
        throw std::length_error("transmit buffer too small for a data packet");
    }
    // The data of one download come from one file: the path is looked at
    // again when the data start from packet 1.
    if (!packetFile || packetNumber == 1) packetFile = SharedImageFile::current(filePath, packetFile);
    if (!packetFile) {
        throw std::runtime_error(formatText("step4 准备data 打开%s文件失败", filePath.c_str()));
    }
    const std::uint64_t offset =
        static_cast<std::uint64_t>(dataOffset) + static_cast<std::uint64_t>(packetNumber - 1) * kPacketDataSize;
    // Data go 4 bytes into workBuffer so the header sits in front and one copy moves the whole
    // draft into tx.
    if (!packetFile->readAt(offset, workBuffer.data() + 4, static_cast<std::size_t>(n))) {
        throw std::runtime_error(formatText("step4 准备data 读取%s文件数据不足", filePath.c_str()));
    }
    workBuffer[0] = 0x55;
    workBuffer[1] = 0x04;
    // The little-endian length counts the data plus 2: for 452 bytes it is 454, written as 0xC6
    // 0x01.
    workBuffer[2] = static_cast<std::uint8_t>((n + 2) & 0xFF);
    workBuffer[3] = static_cast<std::uint8_t>((n + 2) >> 8);
    std::memcpy(tx.data(), workBuffer.data(), static_cast<std::size_t>(n) + 4);
    txLength = n + 4;
}

std::optional<Sha256Digest> BaseFileFormatInterface::dataDigest() const {
    const auto file = packetFile ? packetFile : SharedImageFile::current(filePath, nullptr);
    if (!file) return std::nullopt;
    return file->digestOf(static_cast<std::uint64_t>(std::max(dataOffset, 0)),
                          static_cast<std::uint64_t>(std::max(dataLength, 0)));
}

void BaseUnsignFile::fillRequest(int step, int packetNumber, bool eraseAll, std::span<std::uint8_t> tx, int& txLength) {
    switch (step) {
        case 2:
            // Zeroing the whole buffer gives the all-zero type-2 block.
            workBuffer.fill(0);
            appendTx(tx, txLength, workBuffer.data(), kType2BlockSize);
            break;
        case 3: {
            std::uint8_t* block = workBuffer.data();
            std::memset(block, 0, 8);
            // Bytes 0 to 6 stay zero and byte 7 carries the erase flag, 0xF0 for the whole chip.
            block[7] = eraseAll ? 0xF0 : 0x00;
            const auto length = static_cast<std::uint32_t>(dataLength);
            for (int i = 0; i < 4; ++i) {
                // Bytes 8 to 11 hold dataLength least significant first; the check area fills
                // bytes 12 to 267.
                block[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
            }
            std::memcpy(block + 12, checkArea.data(), checkArea.size());
            // The CRC-32 covers those 268 bytes and is stored little-endian in bytes 268 to 271.
            const std::uint32_t crc = crc32Mpeg2(block, kType3BodySize);
            for (int i = 0; i < 4; ++i) {
                block[kType3BodySize + i] = static_cast<std::uint8_t>(crc >> (8 * i));
            }
            appendTx(tx, txLength, block, kType3BlockSize);
            break;
        }
        case 4: fillDataPacket(packetNumber, tx, txLength); break;
        default: break;
    }
}

void BaseFileSign::fillRequest(int step, int packetNumber, bool, std::span<std::uint8_t> tx, int& txLength) {
    switch (step) {
        // Signed images ignore eraseAll: the stored records go out as read from the file.
        case 2: appendTx(tx, txLength, record1.data(), kType2BlockSize); break;
        case 3: appendTx(tx, txLength, record2.data(), kType3BlockSize); break;
        case 4: fillDataPacket(packetNumber, tx, txLength); break;
        default: break;
    }
}

}  // namespace qv
