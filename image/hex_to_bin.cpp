#include "image/hex_to_bin.h"

#include "image/stream_file.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qv {

namespace {

const char* const kFormatError = "hex file format error !";
const char* const kCreateError = "Failed to create bin file !";
const char* const kWriteError = "Failed to write bin file !";

constexpr std::size_t kPiece = 1024;
// ':' + count + address + type + 255 data bytes + checksum, in hex digits.
constexpr std::size_t kLongestRecordLine = 1 + 2 * (1 + 2 + 1 + 255 + 1);
constexpr std::uint64_t kLongestLeadingFill = 1024;

[[noreturn]] void formatError() { throw std::runtime_error(kFormatError); }

// Splits the HEX file into lines ended by CR LF, LF or CR, reading it in
// pieces of 1024 bytes. Blank lines are skipped.
class HexLineReader {
public:
    explicit HexLineReader(std::FILE* file) : file_(file) {}

    std::optional<std::string> next() {
        std::string line;
        while (true) {
            if (next_ == filled_) {
                filled_ = readBytes(file_, piece_.data(), piece_.size());
                next_ = 0;
                if (filled_ == 0) {
                    if (line.empty()) {
                        return std::nullopt;
                    }
                    return line;
                }
            }
            const char c = static_cast<char>(piece_[next_++]);
            if (c == '\r' || c == '\n') {
                if (!line.empty()) {
                    return line;
                }
                continue;
            }
            if (line.size() == kLongestRecordLine) {
                formatError();
            }
            line += c;
        }
    }

private:
    std::FILE* file_;
    std::array<std::uint8_t, kPiece> piece_{};
    std::size_t filled_ = 0;
    std::size_t next_ = 0;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    formatError();
}

struct Record {
    std::uint8_t type = 0;
    std::uint16_t address = 0;
    std::vector<std::uint8_t> data;
};

// One record line: ':' then byte count, address, type, data and checksum as
// pairs of hex digits, the bytes summing to zero modulo 256.
Record parseRecord(const std::string& line) {
    if (line.empty() || line[0] != ':' || line.size() % 2 == 0 || line.size() < 11) {
        formatError();
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve((line.size() - 1) / 2);
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const auto value = static_cast<std::uint8_t>(hexDigit(line[i]) * 16 + hexDigit(line[i + 1]));
        bytes.push_back(value);
        sum = static_cast<std::uint8_t>(sum + value);
    }
    if (bytes.size() != static_cast<std::size_t>(bytes[0]) + 5 || sum != 0) {
        formatError();
    }
    Record record;
    record.address = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
    record.type = bytes[3];
    record.data.assign(bytes.begin() + 4, bytes.end() - 1);
    return record;
}

// Writes the binary through the file: bytes go to their own offsets, and a
// write beyond the current end first fills the hole with 0xFF.
class BinWriter {
public:
    explicit BinWriter(std::FILE* file) : file_(file) {}

    void fill(std::uint8_t value, std::uint64_t count) {
        std::array<std::uint8_t, kPiece> piece{};
        piece.fill(value);
        positionAt(end_);
        while (count > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kPiece));
            put(piece.data(), n);
            count -= n;
        }
    }

    void writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t count) {
        if (offset > end_) {
            fill(0xFF, offset - end_);
        }
        positionAt(offset);
        put(data, count);
    }

private:
    void positionAt(std::uint64_t offset) {
        if (offset != position_) {
            if (!seekTo(file_, offset)) {
                throw std::runtime_error(kWriteError);
            }
            position_ = offset;
        }
    }

    void put(const std::uint8_t* data, std::size_t count) {
        if (!writeBytes(file_, data, count)) {
            throw std::runtime_error(kWriteError);
        }
        position_ += count;
        end_ = std::max(end_, position_);
    }

    std::FILE* file_;
    std::uint64_t position_ = 0;
    std::uint64_t end_ = 0;
};

// Walks every record of the HEX file up to the end record and says where its
// data bytes land in the image that starts at `startAddress`:
// `put(offset, data, count)` receives each run of bytes at or above the
// start, `lead(count)` the length of the leading zero fill once, before the
// first of them.
template <typename Lead, typename Put>
void placeRecords(std::FILE* hex, std::uint32_t startAddress, Lead&& lead, Put&& put) {
    HexLineReader lines(hex);
    std::uint64_t base = 0;  // from the last 02 or 04 record
    bool segmented = false;  // the last of them was 02: addresses wrap within its 64 KiB
    bool started = false;

    const auto place = [&](std::uint64_t address, const std::uint8_t* data, std::size_t count) {
        const std::uint64_t end = address + count;
        if (end <= startAddress) {
            return;  // wholly below the image
        }
        const std::size_t skip = address < startAddress ? static_cast<std::size_t>(startAddress - address) : 0;
        const std::uint64_t offset = address + skip - startAddress;
        if (end - startAddress > kHexImageSizeLimit) {
            formatError();
        }
        if (!started) {
            if (offset > kLongestLeadingFill) {
                formatError();
            }
            lead(offset);
            started = true;
        }
        put(offset, data + skip, count - skip);
    };

    while (auto line = lines.next()) {
        const Record record = parseRecord(*line);
        if (record.type == 0x01) {
            return;
        }
        if (record.type == 0x02 || record.type == 0x04) {
            if (record.data.size() != 2) {
                formatError();
            }
            const std::uint64_t value = (record.data[0] << 8) | record.data[1];
            segmented = record.type == 0x02;
            base = segmented ? value << 4 : value << 16;
            continue;
        }
        if (record.type != 0x00 || record.data.empty()) {
            continue;
        }
        // Under a segment base a record running past offset 0xFFFF goes on
        // at offset 0 of the same segment.
        const std::size_t size = record.data.size();
        const std::size_t inSegment = segmented ? std::min<std::size_t>(size, 0x10000 - record.address) : size;
        place(base + record.address, record.data.data(), inSegment);
        if (inSegment < size) {
            place(base, record.data.data() + inSegment, size - inSegment);
        }
    }
}

}  // namespace

std::string hexBinPath(const std::string& hexPath) {
    return hexPath.substr(0, hexPath.size() >= 3 ? hexPath.size() - 3 : 0) + "bin";
}

std::string convertHexToBin(const std::string& hexPath, std::uint32_t startAddress) {
    StreamFile hex = openStream(hexPath, "rb");
    if (!hex) {
        throw std::runtime_error("Failed to open hex file !");
    }
    const std::string binPath = hexBinPath(hexPath);
    if (binPath == hexPath) {
        throw std::runtime_error(kCreateError);  // would overwrite its own input
    }

    // The whole file is checked first: a damaged file, or one whose
    // addresses would make a huge image, leaves the binary as it was.
    placeRecords(
        hex.get(), startAddress, [](std::uint64_t) {}, [](std::uint64_t, const std::uint8_t*, std::size_t) {});
    if (!seekTo(hex.get(), 0)) {
        throw std::runtime_error("Failed to open hex file !");
    }

    StreamFile bin = openStream(binPath, "wb");
    if (!bin) {
        throw std::runtime_error(kCreateError);
    }
    BinWriter writer(bin.get());
    placeRecords(
        hex.get(), startAddress, [&](std::uint64_t count) { writer.fill(0x00, count); },
        [&](std::uint64_t offset, const std::uint8_t* data, std::size_t count) {
            writer.writeAt(offset, data, count);
        });
    if (!closeStream(bin)) {
        throw std::runtime_error(kWriteError);
    }
    return binPath;
}

}  // namespace qv
