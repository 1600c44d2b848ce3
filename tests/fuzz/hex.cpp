// Intel HEX conversion. The input is the HEX file; it is converted at the
// main image's flash address and at an extra area's, and each result is
// compared with a small in-memory reading of the same records: a file that
// converts must give exactly those bytes, a malformed one the format error,
// and one whose image would pass the file size cap must fail rather than
// leave a short binary reported as whole. The HEX file itself stays as it was.
#include "fuzz/fuzz_support.h"

#include "image/hex_to_bin.h"

#include <optional>
#include <stdexcept>

namespace {

using qv::fuzz::Bytes;
using qv::fuzz::check;

enum class Outcome {
    Converted,    // `image` holds the binary
    FormatError,  // "hex file format error !"
    MustFail,     // too large for the cap or for the converter: any failure
    Open,         // placement the conversion is free to choose (see below)
};

struct Expected {
    Outcome outcome = Outcome::Converted;
    Bytes image;
};

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One record line's bytes, or nothing when the line is malformed.
std::optional<Bytes> recordBytes(const std::string& line) {
    if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0) return std::nullopt;
    Bytes bytes;
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const int high = digit(line[i]);
        const int low = digit(line[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        sum = static_cast<std::uint8_t>(sum + bytes.back());
    }
    if (bytes.size() != static_cast<std::size_t>(bytes[0]) + 5 || sum != 0) return std::nullopt;
    return bytes;
}

Expected expectedImage(const std::string& text, std::uint32_t start) {
    constexpr std::size_t kLongestLine = 521;
    Expected expected;
    std::uint64_t base = 0;
    bool segmented = false;
    bool started = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty()) continue;
        if (line.size() > kLongestLine) return {Outcome::FormatError, {}};
        const auto bytes = recordBytes(line);
        if (!bytes) return {Outcome::FormatError, {}};
        const std::uint8_t type = (*bytes)[3];
        const Bytes data(bytes->begin() + 4, bytes->end() - 1);
        if (type == 0x01) break;
        if (type == 0x02 || type == 0x04) {
            if (data.size() != 2) return {Outcome::FormatError, {}};
            const std::uint64_t value = (data[0] << 8) | data[1];
            base = type == 0x02 ? value << 4 : value << 16;
            segmented = type == 0x02;
            continue;
        }
        if (type != 0x00 || data.empty()) continue;
        const std::uint64_t offset16 = ((*bytes)[1] << 8) | (*bytes)[2];
        if (segmented && offset16 + data.size() > 0x10000) {
            // A record running past the end of its segment wraps within it;
            // this model does not place such records (a test compares them
            // with srec_cat): not judged.
            return {Outcome::Open, {}};
        }
        const std::uint64_t address = base + offset16;
        const std::uint64_t recordEnd = address + data.size();
        if (recordEnd <= start) continue;
        const std::uint64_t skip = address < start ? start - address : 0;
        const std::uint64_t offset = address + skip - start;
        if (recordEnd - start > qv::fuzz::kFileSizeCap) return {Outcome::MustFail, {}};
        if (!started) {
            if (offset > 1024) return {Outcome::FormatError, {}};
            expected.image.assign(offset, 0x00);
            started = true;
        }
        if (offset > expected.image.size()) expected.image.resize(offset, 0xFF);
        for (std::uint64_t i = skip; i < data.size(); ++i) {
            const std::uint64_t to = offset + i - skip;
            if (to < expected.image.size()) {
                expected.image[to] = data[i];
            } else {
                expected.image.push_back(data[i]);
            }
        }
    }
    return expected;
}

void convertAndCompare(const std::string& hexPath, const std::string& text, std::uint32_t start) {
    const Expected expected = expectedImage(text, start);
    std::string binPath;
    std::string failure;
    try {
        binPath = qv::convertHexToBin(hexPath, start);
    } catch (const std::runtime_error& error) {
        failure = error.what();
        check(!failure.empty(), "a conversion failure without a message");
    }
    switch (expected.outcome) {
        case Outcome::Converted: {
            check(failure.empty(), "a well-formed HEX file failed to convert: " + failure);
            const std::string bin = qv::fuzz::readWholeFile(binPath);
            check(Bytes(bin.begin(), bin.end()) == expected.image,
                  "the binary differs from the records (" + std::to_string(bin.size()) + " bytes, " +
                      std::to_string(expected.image.size()) + " expected)");
            break;
        }
        case Outcome::FormatError:
            check(failure == "hex file format error !", "a malformed HEX file gave \"" + failure + "\"");
            break;
        case Outcome::MustFail:
            check(!failure.empty(), "an image past the file size cap was reported converted");
            break;
        case Outcome::Open: break;
    }
    check(qv::fuzz::readWholeFile(hexPath) == text, "the conversion changed the HEX file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::fuzz::scratchDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = qv::fuzz::scratchDirectory();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string hexPath = dir + "image.hex";
    qv::fuzz::emptyDirectory(dir);
    qv::fuzz::writeWholeFile(hexPath, text);
    convertAndCompare(hexPath, text, qv::kImageBaseAddress);
    convertAndCompare(hexPath, text, 0x01010000);
    return 0;
}
