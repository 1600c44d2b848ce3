// Signed images and .sigx_1 containers. The first input byte chooses the
// extension (bits 0-1: .sig, .sigx, .sigx_1, .SIGX_1) and the chip series
// (bit 2: Q8); the rest is the file. A file that loads must hand out, from
// the file its packets are read from, the stored type-2 and type-3 records
// unchanged and every data packet with exactly the bytes at its place; every
// extra area of a container must be readable in full from its own file,
// whose digest it carries. The input file itself stays as it was.
#include "fuzz/fuzz_support.h"

#include "engine/serial_ex.h"
#include "image/file_format.h"
#include "image/sha256.h"
#include "platform/files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace {

using qv::fuzz::Bytes;
using qv::fuzz::check;

Bytes fileBytes(const std::string& path) {
    const std::string text = qv::fuzz::readWholeFile(path);
    return Bytes(text.begin(), text.end());
}

bool sameBytes(const Bytes& file, std::size_t offset, const std::uint8_t* data, std::size_t count) {
    return offset + count <= file.size() && std::equal(data, data + count, file.begin() + static_cast<long>(offset));
}

void checkRequests(qv::BaseFileSign& image) {
    const Bytes file = fileBytes(image.filePath);
    check(image.dataOffset == qv::kSignedDataOffset, "application data not at offset 575");
    check(
        image.dataLength >= 0 &&
            static_cast<std::uint64_t>(image.dataOffset) + static_cast<std::uint64_t>(image.dataLength) <= file.size(),
        "the image claims more data than its file holds");
    check(image.packetCount == (image.dataLength + qv::kPacketDataSize - 1) / qv::kPacketDataSize,
          "packet count does not fit the data length");

    std::array<std::uint8_t, qv::kTxSize> tx{};
    int txLength = 6;  // frame header and stage word
    image.fillRequest(2, 1, false, tx, txLength);
    check(txLength == 6 + qv::kType2BlockSize && sameBytes(file, 6, tx.data() + 6, qv::kType2BlockSize),
          "the type-2 block is not the file's record 1");
    txLength = 4;
    image.fillRequest(3, 1, true, tx, txLength);
    check(txLength == 4 + qv::kType3BlockSize && sameBytes(file, 297, tx.data() + 4, qv::kType3BlockSize),
          "the type-3 block is not the file's record 2");

    for (int k = 1; k <= image.packetCount + 1; ++k) {
        txLength = -1;
        image.fillRequest(4, k, false, tx, txLength);
        if (k > image.packetCount) {
            check(txLength == 0, "a packet beyond the last one");
            break;
        }
        const int n = std::min(qv::kPacketDataSize, image.dataLength - (k - 1) * qv::kPacketDataSize);
        check(txLength == n + 4 && tx[0] == 0x55 && tx[1] == 0x04 && (tx[2] | (tx[3] << 8)) == n + 2,
              "packet " + std::to_string(k) + " is not a data packet draft of " + std::to_string(n) + " bytes");
        const std::size_t at = static_cast<std::size_t>(image.dataOffset) + static_cast<std::size_t>(k - 1) * 1024;
        check(sameBytes(file, at, tx.data() + 4, static_cast<std::size_t>(n)),
              "packet " + std::to_string(k) + " does not carry the bytes at its place");
    }
}

void checkExtraAreas(const qv::BaseFileFormatInterface& image) {
    int number = 0;
    for (const qv::ExtraFileEntry& entry : image.extraFiles) {
        ++number;
        check(entry.downloadPath == qv::containerExtraFilePath(number) && entry.sourcePath == entry.downloadPath,
              "extra area " + std::to_string(number) + " not in its numbered file");
        if (entry.eraseOnly != 0) continue;
        const Bytes content = fileBytes(entry.downloadPath);
        check(content.size() >= entry.length, "extra area " + std::to_string(number) + " longer than its file");
        check(qv::sha256(content.data(), content.size()) == entry.digest,
              "extra area " + std::to_string(number) + " carries another file's digest");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::setProgramDirectory(qv::fuzz::scratchDirectory());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const kExtensions[] = {".sig", ".sigx", ".sigx_1", ".SIGX_1"};
    const std::string& dir = qv::fuzz::scratchDirectory();
    qv::fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();
    const Bytes file = input.rest();
    const std::string path = dir + "input" + kExtensions[mode & 3];
    qv::fuzz::emptyDirectory(dir);
    qv::fuzz::writeWholeFile(path, file);

    std::unique_ptr<qv::BaseFileFormatInterface> image = qv::createImage(path, (mode >> 2) & 1);
    auto* signedImage = dynamic_cast<qv::BaseFileSign*>(image.get());
    check(signedImage != nullptr, "a signed extension did not give a signed image object");
    bool loaded = true;
    try {
        image->loadFile(path);
    } catch (const std::runtime_error& error) {
        check(*error.what() != '\0', "a load failure without a message");
        loaded = false;
    }
    if (loaded) {
        checkRequests(*signedImage);
        checkExtraAreas(*image);
    }
    check(fileBytes(path) == file, "loading changed the input file");
    return 0;
}
