// The .sigx_1 container: a signed file followed by extra download files,
// split into tmp.sigx and numbered .bin files in the program directory.
#include "image/checksums.h"
#include "image/file_format.h"
#include "image/stream_file.h"
#include "platform/files.h"
#include "wire/le_bytes.h"

#include <array>
#include <stdexcept>

namespace qv {

namespace {

// Bytes moved per read and write by copyTo.
constexpr std::size_t kPiece = 1024;
constexpr std::uint32_t kLongestRecord1 = 1024;
// Placement bytes at the head of each extra file's body: erase flag, encrypted flag, LE32 start
// address, LE32 length.
constexpr std::uint32_t kPlacementSize = 10;

std::string openFailed(const std::string& path) { return "打开文件失败,路径为:[" + path + "]"; }

// Wraps the container stream so that every short read throws one format message naming the
// container path.
class ContainerReader {
public:
    ContainerReader(std::FILE* file, const std::string& path)
        : file_(file), formatError_("文件格式异常,路径为:[" + path + "]") {}

    std::size_t read(std::uint8_t* out, std::size_t count) { return readBytes(file_, out, count); }

    void readExactly(std::uint8_t* out, std::size_t count) {
        if (read(out, count) != count) {
            fail();
        }
    }

    // Copies `count` bytes to `out` in pieces; the container must hold them all.
    void copyTo(std::FILE* out, std::uint64_t count, const std::string& outPath) {
        std::array<std::uint8_t, kPiece> piece{};
        while (count > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kPiece));
            readExactly(piece.data(), n);
            if (!writeBytes(out, piece.data(), n)) {
                throw std::runtime_error("写入文件失败,路径为:[" + outPath + "]");
            }
            count -= n;
        }
    }

    [[noreturn]] void fail() const { throw std::runtime_error(formatError_); }

private:
    std::FILE* file_;
    std::string formatError_;
};

// fclose flushes buffered bytes, so a write that fails only at that point is reported here as a
// write error.
void finishWriting(StreamFile& file, const std::string& path) {
    if (!closeStream(file)) {
        throw std::runtime_error("写入文件失败,路径为:[" + path + "]");
    }
}

}  // namespace

std::string containerSignedFilePath() { return programDirectory() + "tmp.sigx"; }

std::string containerExtraFilePath(int number) { return programDirectory() + std::to_string(number) + ".bin"; }

void FileFormatSigx_1::splitSigx1Container(const std::string& path) {
    filePath = containerSignedFilePath();
    StreamFile container = openStream(path, "rb");
    if (!container) {
        throw std::runtime_error(openFailed(path));
    }
    StreamFile signedFile = openStream(filePath, "wb");
    if (!signedFile) {
        throw std::runtime_error(openFailed(filePath));
    }
    ContainerReader reader(container.get(), path);

    // Records 1 to 3 go to tmp.sigx. A record with another marker is left
    // out, and parseSignFile then reports that record's format error.
    for (std::uint8_t number = 1; number <= 3; ++number) {
        std::array<std::uint8_t, 6> header{};
        const std::size_t got = reader.read(header.data(), header.size());
        // A header is 0xAA, the record number, then a little-endian 32-bit length. The bytes
        // already read are not put back, so the next record's check starts after them.
        if (got < 2 || header[0] != 0xAA || header[1] != number) {
            continue;
        }
        // A marker followed by a cut-off header is a format error rather than a skipped record.
        if (got < header.size()) {
            reader.fail();
        }
        const std::uint32_t length = getLe32(header.data() + 2);
        // Record 1 may be at most 1024 bytes; a longer one fails here before any of it is copied.
        if (number == 1 && length > kLongestRecord1) {
            reader.fail();
        }
        if (!writeBytes(signedFile.get(), header.data(), header.size())) {
            throw std::runtime_error("写入文件失败,路径为:[" + filePath + "]");
        }
        reader.copyTo(signedFile.get(), length, filePath);
    }
    finishWriting(signedFile, filePath);

    // The extra-file header is 7 bytes: 0xAA 0x04, four bytes not used here, then the file count
    // in byte 6 (0 to 255).
    std::array<std::uint8_t, 7> extraHeader{};
    const std::size_t got = reader.read(extraHeader.data(), extraHeader.size());
    if (got < 2 || extraHeader[0] != 0xAA || extraHeader[1] != 0x04) {
        return;  // no extra files
    }
    if (got < extraHeader.size()) {
        reader.fail();
    }
    const int fileCount = extraHeader[6];

    for (int g = 1; g <= fileCount; ++g) {
        std::array<std::uint8_t, 6> header{};
        reader.readExactly(header.data(), header.size());
        // The marker is read big-endian from the first two bytes: file 1 must start AA 05 and file
        // 2 must start AA 06.
        const std::uint32_t marker = (static_cast<std::uint32_t>(header[0]) << 8) | header[1];
        if (marker != 0xAA04u + static_cast<std::uint32_t>(g)) {
            reader.fail();
        }
        const std::uint32_t bodyLength = getLe32(header.data() + 2);
        // The body must at least hold the placement bytes, so the subtraction below cannot wrap.
        if (bodyLength < kPlacementSize) {
            reader.fail();
        }
        // Extra file g is written to g.bin in the program directory, replacing any file there.
        const std::string outPath = containerExtraFilePath(g);
        StreamFile out = openStream(outPath, "wb");
        if (!out) {
            throw std::runtime_error(openFailed(outPath));
        }
        std::array<std::uint8_t, kPlacementSize> placement{};
        reader.readExactly(placement.data(), placement.size());
        ExtraFileEntry entry;
        entry.eraseOnly = placement[0];
        entry.encrypted = placement[1];
        entry.startAddress = getLe32(placement.data() + 2);
        entry.length = getLe32(placement.data() + 6);
        // A body of 1034 gives 1024 content bytes, and all of them are copied even when `length`
        // asks for fewer.
        const std::uint32_t contentLength = bodyLength - kPlacementSize;
        reader.copyTo(out.get(), contentLength, outPath);
        finishWriting(out, outPath);
        // Step 6 sends `length` bytes of the file: they must all be there,
        // and an area written with no bytes would be reported as a success.
        if (entry.eraseOnly == 0 && (entry.length == 0 || contentLength < entry.length)) {
            reader.fail();
        }
        entry.sourcePath = outPath;
        entry.downloadPath = outPath;
        // Hashed after closing, so the digest covers what reached the file.
        entry.digest = sha256OfFile(outPath);
        extraFiles.push_back(entry);
    }
}

void FileFormatSigx_1::loadFile(const std::string& path) {
    // Cleared first, so loading again does not keep the list of an earlier container.
    extraFiles.clear();
    splitSigx1Container(path);
    // tmp.sigx is parsed as a signed file, so errors in records left out by the split are reported
    // there.
    parseSignFile(filePath);
}

}  // namespace qv
