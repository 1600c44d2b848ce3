#include "image/checksums.h"

#include "image/file_stamp.h"
#include "image/hex_to_bin.h"
#include "image/stream_file.h"
#include "image/text_helpers.h"
#include "text/ui_text.h"
#include "wire/crc.h"

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

namespace qv {

namespace {

constexpr std::size_t kPiece = 1024;
const char* const kOpenBinFailed = "Failed to open the selected bin file !";

// Every identity a chip sends builds its image object afresh, and with it the
// image's digest; hashing a large image each time held the window thread for
// milliseconds per chip while the other channels' sync patterns kept going
// out. A digest is therefore kept while its file stays the same file with the
// same size and times, once the file has settled (isSettled).
constexpr std::size_t kMaxKeptDigests = 64;

bool stampOf(std::FILE* file, FileStamp& stamp) {
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) return false;
    stamp = fileStampOf(info);
    return true;
}

struct KeptDigest {
    FileStamp stamp;
    Sha256Digest digest;
};

std::mutex keptDigestsLock;
std::map<std::string, KeptDigest> keptDigests;

}  // namespace

std::uint64_t fileSize(const std::string& path) {
    StreamFile file = openStream(path, "rb");
    struct stat info {};
    if (!file || fstat(fileno(file.get()), &info) != 0) {
        throw std::runtime_error(kOpenBinFailed);
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint32_t calCheckSum(const std::string& path) {
    StreamFile file = openStream(path, "rb");
    if (!file) {
        throw std::runtime_error("calCheckSum()" + uiText(26));
    }
    std::array<std::uint8_t, 4096> piece{};
    std::uint32_t sum = 0;
    std::size_t got = 0;
    do {
        got = readBytes(file.get(), piece.data(), piece.size());
        for (std::size_t i = 0; i < got; ++i) {
            sum += piece[i];
        }
    } while (got == piece.size());
    // A read that failed (a directory, an I/O error) gives no checksum.
    if (std::ferror(file.get())) {
        throw std::runtime_error("calCheckSum()" + uiText(26));
    }
    return sum;
}

std::uint16_t fileCrc16(const std::string& path) {
    StreamFile file = openStream(path, "rb");
    if (!file) {
        throw std::runtime_error(uiText(33));
    }
    std::array<std::uint8_t, kPiece> piece{};
    std::uint16_t crc = kCrc16Init;
    std::size_t got = 0;
    while ((got = readBytes(file.get(), piece.data(), piece.size())) > 0) {
        crc = crc16Update(crc, piece.data(), got);
    }
    // A check value over part of the file would be sent as if it were whole.
    if (std::ferror(file.get())) {
        throw std::runtime_error(uiText(33));
    }
    return crc;
}

std::string makeCrc16Copy(const std::string& path) {
    const std::uint16_t crc = fileCrc16(path);

    // Only the file name's own extension is replaced; a directory that
    // happens to contain ".bin" stays as it is.
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    std::string copyPath = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                               ? path.substr(0, dot) + ".tmp"
                               : path + ".tmp";
    if (copyPath == path) {
        copyPath = path + ".tmp";  // never truncate the source we copy from
    }

    StreamFile source = openStream(path, "rb");
    if (!source) {
        throw std::runtime_error(uiText(31));
    }
    StreamFile copy = openStream(copyPath, "wb");
    if (!copy) {
        throw std::runtime_error(uiText(32));
    }
    std::array<std::uint8_t, kPiece> piece{};
    std::size_t got = 0;
    while ((got = readBytes(source.get(), piece.data(), piece.size())) > 0) {
        if (!writeBytes(copy.get(), piece.data(), got)) {
            throw std::runtime_error(uiText(32));
        }
    }
    if (std::ferror(source.get())) {
        throw std::runtime_error(uiText(31));
    }
    const std::uint8_t tail[2] = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc & 0xFF)};
    if (!writeBytes(copy.get(), tail, 2) || !closeStream(copy)) {
        throw std::runtime_error(uiText(32));
    }
    return copyPath;
}

Sha256Digest sha256OfFile(const std::string& path) {
    StreamFile file = openStream(path, "rb");
    if (!file) {
        throw std::runtime_error(kOpenBinFailed);
    }
    FileStamp before;
    const bool stamped = stampOf(file.get(), before) && isSettled(before);
    if (stamped) {
        std::lock_guard<std::mutex> guard(keptDigestsLock);
        const auto kept = keptDigests.find(path);
        if (kept != keptDigests.end() && kept->second.stamp == before) return kept->second.digest;
    }
    std::array<std::uint8_t, kPiece> piece{};
    Sha256 hash;
    std::size_t got = 0;
    while ((got = readBytes(file.get(), piece.data(), piece.size())) > 0) {
        hash.update(piece.data(), got);
    }
    // A digest over part of the file would be sent as the image's own.
    if (std::ferror(file.get())) {
        throw std::runtime_error(kOpenBinFailed);
    }
    const Sha256Digest digest = hash.finish();
    FileStamp after;
    if (stamped && stampOf(file.get(), after) && after == before) {
        std::lock_guard<std::mutex> guard(keptDigestsLock);
        if (keptDigests.size() >= kMaxKeptDigests) keptDigests.clear();
        keptDigests[path] = KeptDigest{before, digest};
    }
    return digest;
}

std::uint32_t imageCheckSum(const std::string& path) {
    if (equalsNoCase(fileExtension(path), "hex")) {
        return calCheckSum(convertHexToBin(path, kImageBaseAddress));
    }
    return calCheckSum(path);
}

std::string checkSumText(std::uint32_t sum) {
    char text[16];
    std::snprintf(text, sizeof text, "0X%08X", sum);
    return text;
}

}  // namespace qv
