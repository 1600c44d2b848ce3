// Loading plain binaries and HEX files for the two chip series.
#include "image/checksums.h"
#include "image/file_format.h"
#include "image/hex_to_bin.h"
#include "image/text_helpers.h"
#include "log/download_log.h"
#include "text/ui_text.h"

#include <algorithm>
#include <stdexcept>

namespace qv {

namespace {

// An image with nothing to send would let the chip report success for a
// download of nothing.
std::uint64_t nonEmptySize(const std::string& path) {
    const std::uint64_t size = fileSize(path);
    if (size == 0) {
        throw std::runtime_error(uiText(30));
    }
    return size;
}

void putDigest(std::array<std::uint8_t, kCheckAreaSize>& checkArea, const Sha256Digest& digest) {
    checkArea.fill(0);
    std::copy(digest.begin(), digest.end(), checkArea.begin());
}

}  // namespace

void FileFormatBinQ7::loadFile(const std::string& path) {
    dataOffset = 0;
    setDataLength(nonEmptySize(path) + 2, path);  // + the CRC-16 of the copy
    putDigest(checkArea, sha256OfFile(path));
    filePath = makeCrc16Copy(path);
}

void FileFormatBinQ8::loadFile(const std::string& path) {
    dataOffset = 0;
    filePath = path;
    setDataLength(nonEmptySize(path), path);
    logRaw("appDataLen:%d\n", dataLength);
    const Sha256Digest digest = sha256OfFile(path);
    putDigest(checkArea, digest);
    logRaw("en_hash:%s\n", hexText(digest.data(), digest.size()).c_str());
}

void FileFormatHexQ7::loadFile(const std::string& path) {
    dataOffset = 0;
    const std::string bin = convertHexToBin(path, kImageBaseAddress);
    setDataLength(nonEmptySize(bin) + 2, bin);
    checkArea.fill(0);
    filePath = makeCrc16Copy(bin);
}

void FileFormatHexQ8::loadFile(const std::string& path) {
    dataOffset = 0;
    filePath = convertHexToBin(path, kImageBaseAddress);
    setDataLength(nonEmptySize(filePath), filePath);
    putDigest(checkArea, sha256OfFile(filePath));
}

}  // namespace qv
