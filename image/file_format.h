#pragma once
// The image objects: one class per firmware file format and chip series. The
// engine creates one with createImage when a chip has identified itself,
// loads it with loadFile, and then asks it with fillRequest for the type-2
// block (step 2), the type-3 block (step 3) and the data packets (step 4).
// Unsigned images (.bin, .hex) synthesise the blocks; signed images
// (.sig, .sigx, .sigx_1) hand out their stored records unchanged. Every data
// packet is read from `filePath` at `dataOffset` + (packet - 1) * 1024,
// through a descriptor taken when the data start from packet 1 and kept for
// the rest of them (SharedImageFile): a file replaced at the path is sent
// from the next start on.
//
// All failures are std::runtime_error carrying the message text.
#include "config/extra_files.h"
#include "image/shared_image_file.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

constexpr int kPacketDataSize = 1024;   // application bytes per data packet
constexpr int kType2BlockSize = 285;    // step-2 block
constexpr int kType3BlockSize = 272;    // step-3 block, CRC-32 included
constexpr int kSignedDataOffset = 575;  // application byte 0 in a signed file
constexpr int kWorkBufferSize = 4096;
constexpr int kCheckAreaSize = 256;

class BaseFileFormatInterface {
public:
    BaseFileFormatInterface() = default;
    // Sets `filePath` = path and `extension` = fileExtension(path).
    explicit BaseFileFormatInterface(const std::string& path);
    virtual ~BaseFileFormatInterface() = default;
    BaseFileFormatInterface(const BaseFileFormatInterface&) = delete;
    BaseFileFormatInterface& operator=(const BaseFileFormatInterface&) = delete;

    // Prepares the object from the file at `path` (the path given to
    // createImage). Afterwards dataOffset, filePath, dataLength, packetCount,
    // checkArea or the signed records, and extraFiles are valid.
    virtual void loadFile(const std::string& path);

    // Answers one request. `step` is the step code (bits 8 to 15 of the
    // channel's state), `packetNumber` the wanted data packet counted from 1,
    // `eraseAll` the full-chip erase flag. Steps 2 and 3 append their block
    // to `tx` at `txLength` and advance it (the engine has put the frame's
    // first bytes there). Step 4 replaces the buffer with the packet draft
    // 0x55 0x04 L(n + 2) and n data bytes and sets `txLength` = n + 4; a
    // packet number above packetCount sets `txLength` = 0 (end of data).
    // Other steps do nothing.
    virtual void fillRequest(int step, int packetNumber, bool eraseAll, std::span<std::uint8_t> tx, int& txLength);

    // The SHA-256 of the application data (dataLength bytes at dataOffset)
    // from the file the data packets come from, or before packet 1 from the
    // file now at the path. None when the file cannot be read.
    std::optional<Sha256Digest> dataDigest() const;

    std::int32_t dataOffset = 0;  // file offset of application byte 0
    std::string filePath;         // file the data packets are read from
    std::string extension;        // of the path given at construction
    std::array<std::uint8_t, kWorkBufferSize> workBuffer{};
    std::int32_t dataLength = 0;   // application bytes sent by step 4
    std::int32_t packetCount = 0;  // (dataLength + 1023) / 1024
    std::array<std::uint8_t, kCheckAreaSize> checkArea{};
    std::vector<ExtraFileEntry> extraFiles;  // carried by a .sigx_1 container

protected:
    std::shared_ptr<const SharedImageFile> packetFile;  // the data packets' file

    // Sets dataLength and packetCount; refuses 2^31 bytes or more.
    void setDataLength(std::uint64_t length, const std::string& path);
    void fillDataPacket(int packetNumber, std::span<std::uint8_t> tx, int& txLength);
};

// Unsigned images: a zero type-2 block and a synthesised type-3 block.
class BaseUnsignFile : public BaseFileFormatInterface {
public:
    using BaseFileFormatInterface::BaseFileFormatInterface;
    void fillRequest(int step, int packetNumber, bool eraseAll, std::span<std::uint8_t> tx, int& txLength) override;
};

class FileFormatBin : public BaseUnsignFile {
public:
    using BaseUnsignFile::BaseUnsignFile;
};

// Q7 binary: sends the .tmp copy with the big-endian CRC-16 appended; the
// check area holds the SHA-256 of the .bin. Constructed without a path, so
// its `extension` stays empty.
class FileFormatBinQ7 : public FileFormatBin {
public:
    using FileFormatBin::FileFormatBin;
    void loadFile(const std::string& path) override;
};

// Q8 binary: sends the .bin itself; the check area holds its SHA-256.
class FileFormatBinQ8 : public FileFormatBin {
public:
    using FileFormatBin::FileFormatBin;
    void loadFile(const std::string& path) override;
};

class BaseFileFormatHex : public BaseUnsignFile {
public:
    using BaseUnsignFile::BaseUnsignFile;
};

// Q7 HEX: converted at kImageBaseAddress, sent as the .tmp copy with the
// CRC-16 appended; the check area stays zero.
class FileFormatHexQ7 : public BaseFileFormatHex {
public:
    using BaseFileFormatHex::BaseFileFormatHex;
    void loadFile(const std::string& path) override;
};

// Q8 HEX: converted at kImageBaseAddress; the check area holds the SHA-256
// of the converted .bin.
class FileFormatHexQ8 : public BaseFileFormatHex {
public:
    using BaseFileFormatHex::BaseFileFormatHex;
    void loadFile(const std::string& path) override;
};

// Signed images: records 1 and 2 are the type-2 and type-3 blocks, record 3
// the application data from offset 575.
class BaseFileSign : public BaseFileFormatInterface {
public:
    using BaseFileFormatInterface::BaseFileFormatInterface;
    void fillRequest(int step, int packetNumber, bool eraseAll, std::span<std::uint8_t> tx, int& txLength) override;

    // Reads and checks the signed file at `path`, fills the record fields,
    // dataOffset = 575 and dataLength = the record-3 length.
    void parseSignFile(const std::string& path);

    std::uint32_t record1Length = 0;
    std::uint32_t record1Offset = 0;
    std::array<std::uint8_t, kType2BlockSize> record1{};
    std::uint32_t record2Length = 0;
    std::uint32_t record2Offset = 0;
    std::array<std::uint8_t, kType3BlockSize> record2{};
    std::uint32_t appLength = 0;
    std::uint32_t appOffset = 0;
};

class FileFormatSig : public BaseFileSign {
public:
    using BaseFileSign::BaseFileSign;
    void loadFile(const std::string& path) override;
};

class FileFormatSigx : public BaseFileSign {
public:
    using BaseFileSign::BaseFileSign;
    void loadFile(const std::string& path) override;
};

// The container: the three records of a signed file followed by extra
// download files. Split into tmp.sigx and 1.bin, 2.bin, ... in the program
// directory; data packets are read from tmp.sigx.
class FileFormatSigx_1 : public BaseFileSign {
public:
    using BaseFileSign::BaseFileSign;
    void loadFile(const std::string& path) override;

    // Writes tmp.sigx and the numbered files, sets filePath to tmp.sigx and
    // appends one entry per extra file to extraFiles, in file order.
    void splitSigx1Container(const std::string& path);
};

// The image object for `path` and the chip's CInfo (`series` 0: Q7, other:
// Q8), chosen by the extension ignoring case: sig, sigx, bin, hex, sigx_1.
// Only constructs; reads no file. Fails with UI text 25 for any other
// extension.
std::unique_ptr<BaseFileFormatInterface> createImage(const std::string& path, int series);

// tmp.sigx and the numbered extra files of a container, in the program directory.
std::string containerSignedFilePath();
std::string containerExtraFilePath(int number);

}  // namespace qv
