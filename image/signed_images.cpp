// Signed files: three records, the third followed by the application data.
#include "image/checksums.h"
#include "image/file_format.h"
#include "image/stream_file.h"
#include "wire/le_bytes.h"

#include <algorithm>
#include <stdexcept>

namespace qv {

namespace {

// Put in front of every message this file throws.
const std::string kSignPrefix = "检查sign文件时::";

constexpr std::size_t kHeaderBytesRead = 1024;
constexpr std::uint16_t kRecord1Marker = 0x01AA;
constexpr std::uint16_t kRecord2Marker = 0x02AA;
constexpr std::uint16_t kRecord3Marker = 0x03AA;

[[noreturn]] void signError(const char* text) { throw std::runtime_error(kSignPrefix + text); }

}  // namespace

void BaseFileSign::parseSignFile(const std::string& path) {
    StreamFile file = openStream(path, "rb");
    if (!file) {
        signError("打开sign文件失败!\n请关闭其他打开sign文件的程序后再操作");
    }
    // A short file leaves zeros behind its end, which fail the marker checks.
    std::fill(workBuffer.begin(), workBuffer.begin() + kHeaderBytesRead, 0);
    // The count read is not checked; the zero fill above stands in for whatever the file lacks.
    readBytes(file.get(), workBuffer.data(), kHeaderBytesRead);
    const std::uint8_t* head = workBuffer.data();

    // Record 1 has its marker at 0, its length at 2 and its data from 6; the length must equal
    // kType2BlockSize exactly.
    record1Length = getLe32(head + 2);
    record1Offset = 6;
    if (getLe16(head) != kRecord1Marker || record1Length != kType2BlockSize) {
        signError("sign文件格式有误1!\n请确认升级文件无误后后再操作");
    }
    std::copy_n(head + record1Offset, kType2BlockSize, record1.begin());

    // Record 2 sits at fixed offsets: marker at 291, length at 293, data from 297.
    record2Length = getLe32(head + 293);
    record2Offset = 297;
    if (getLe16(head + 291) != kRecord2Marker || record2Length != kType3BlockSize) {
        signError("sign文件格式有误2!\n请确认升级文件无误后后再操作");
    }
    std::copy_n(head + record2Offset, kType3BlockSize, record2.begin());

    // Record 3 only supplies the application length at 571; its data start at kSignedDataOffset,
    // not right after this header.
    appLength = getLe32(head + 571);
    appOffset = kSignedDataOffset;
    if (getLe16(head + 569) != kRecord3Marker) {
        signError("sign文件格式有误3!\n请确认升级文件无误后后再操作");
    }
    // The stream is closed before the file size is asked for.
    file.reset();

    // The packets must never carry bytes the file does not hold.
    if (fileSize(path) < static_cast<std::uint64_t>(kSignedDataOffset) + appLength) {
        throw std::runtime_error(kSignPrefix + "sign文件短于其应用数据长度,路径为:[" + path + "]");
    }
    dataOffset = kSignedDataOffset;
    // Packets start at kSignedDataOffset and carry the appLength bytes the size check above
    // guarantees.
    setDataLength(appLength, path);
}

void FileFormatSig::loadFile(const std::string& path) { parseSignFile(path); }

void FileFormatSigx::loadFile(const std::string& path) { parseSignFile(path); }

}  // namespace qv
