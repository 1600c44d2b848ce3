#pragma once
// Extra download files: flash areas written or erased in step 6, from the
// "ExtraDownloadFile%dInfo" keys of the configuration and from .sigx_1
// containers. Paths keep their case; two paths are the same only when equal
// byte for byte. All failures are std::runtime_error carrying the message.
#include "image/sha256.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

constexpr std::uint32_t kExtraAreaLowest = 0x01000000;
constexpr std::uint32_t kExtraAlignPlain = 0x1000;      // encrypted 0
constexpr std::uint32_t kExtraAlignEncrypted = 0x8000;  // encrypted 1

struct ExtraFileEntry {
    std::string sourcePath;      // file named by the key or taken from the container
    std::string downloadPath;    // binary sent by step 6; empty for a configured erase-only area
    std::uint8_t eraseOnly = 0;  // 1: the area is only erased
    std::uint8_t encrypted = 0;  // 1: an encrypted area
    std::uint32_t startAddress = 0;
    std::uint32_t length = 0;  // bytes to write or to erase
    Sha256Digest digest{};     // of downloadPath; zero for a configured erase-only area

    // Step 6 reads its data frames through this: opens `downloadPath`, reads
    // `count` bytes at `offset` into `out` and closes the file again. Fails
    // with "step6 打开%s文件失败" when the file cannot be opened, and with an
    // error naming the file when it holds fewer bytes than asked for.
    void readPiece(std::uint32_t offset, std::uint8_t* out, std::size_t count) const;
};

// True when `startAddress` is at least 0x01000000 and a multiple of 0x1000
// (encrypted 0) or 0x8000 (encrypted 1).
bool meetsAddressRules(std::uint32_t startAddress, std::uint8_t encrypted);

// True when `path` from its last '.' to the end (the whole path when it has
// none) equals one of `list` ignoring case.
bool hasExtensionIn(std::string_view path, std::initializer_list<std::string_view> list);

// Checks one entry's flags, address, length and file type; throws the first
// failing check's text.
void validateExtraFile(const ExtraFileEntry& entry);

// Parses the value of configuration key `key` ("ExtraDownloadFile%dInfo"):
// path|eraseOnly|encrypted|hex start address|hex length. Reads no file but
// for its existence: a HEX file to write gets the path of its binary
// (hexBinPath) as downloadPath, converted later by loadExtraFileContent.
ExtraFileEntry parseExtraFileKey(const std::string& key, const std::string& value);

// For an area to be written: converts a HEX file relative to the entry's own
// start address, then takes the length and digest from the binary. An area
// with no bytes to write is `key`'s format error.
void loadExtraFileContent(const std::string& key, ExtraFileEntry& entry);

// One configured key and its value.
struct ExtraFileKey {
    std::string key;
    std::string value;
};

// Refuses, with `keys[index]`'s format error naming both files, an entry
// whose HEX conversion would replace a file that the main image or another
// key names or that another conversion writes, and an entry naming the file
// that converting the main image (a HEX file) writes. Keys naming the
// entry's own file are the same entry.
void checkConversionTargets(const std::vector<ExtraFileKey>& keys, std::size_t index, const ExtraFileEntry& entry,
                            const std::string& mainImagePath);

// The list step 6 walks, in insertion order.
class ExtraFileList {
public:
    // Empties the list, then adds the entries of "ExtraDownloadFile1Info",
    // "ExtraDownloadFile2Info", ... of section "MainConfig Setting" in
    // `iniPath`, up to the first missing or empty key. A key naming a file
    // already listed is dropped before its file is read; no conversion may
    // replace a file in use (checkConversionTargets, with the batch's main
    // image). On an error the entries added before it stay.
    void loadExtraFiles(const std::string& iniPath, const std::string& mainImagePath = {});

    // Adds a copy of `entry` unless an entry with the same sourcePath is
    // listed (then returns false). The entry is validated first: one that
    // fails validation is not added and the error goes to the caller.
    bool addExtraFile(const ExtraFileEntry& entry);

    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const ExtraFileEntry& operator[](std::size_t index) const { return entries_[index]; }
    const ExtraFileEntry& at(std::size_t index) const { return entries_.at(index); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<ExtraFileEntry> entries_;
};

}  // namespace qv
