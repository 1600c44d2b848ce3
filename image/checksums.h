#pragma once
// Check values computed over files, and the file size they go with. Every
// function streams its file in pieces; nothing is held in memory whole. All
// failures are std::runtime_error carrying the message text.
#include "image/sha256.h"

#include <cstdint>
#include <string>

namespace qv {

// Size of the file in bytes. Fails with "Failed to open the selected bin
// file !" when it cannot be opened.
std::uint64_t fileSize(const std::string& path);

// 32-bit byte sum of the file, wrapping at 2^32. Fails with "calCheckSum()"
// followed by UI text 26.
std::uint32_t calCheckSum(const std::string& path);

// CRC-16/CCITT-FALSE of the file's bytes (0xFFFF for an empty file). Fails
// with UI text 33.
std::uint16_t fileCrc16(const std::string& path);

// Writes a copy of the file with its CRC-16 appended most significant byte
// first, and returns the copy's path: `path` with its final extension
// replaced by ".tmp" ("/fw/app.bin" gives "/fw/app.tmp"; a file name without
// an extension gets ".tmp" appended). Fails with UI text 33, 31 (source not
// readable) or 32 (copy not writable).
std::string makeCrc16Copy(const std::string& path);

// SHA-256 of the file. Fails with "Failed to open the selected bin file !".
Sha256Digest sha256OfFile(const std::string& path);

// The sum the CheckSum box shows for a chosen image: the byte sum of the
// file, or for a .hex file (any case) of its binary converted at
// kImageBaseAddress (which writes that .bin beside it). Errors of the
// conversion and of calCheckSum go to the caller. The window's showCheckSum
// does nothing for an empty path and otherwise shows
// checkSumText(imageCheckSum(path)).
std::uint32_t imageCheckSum(const std::string& path);

// "0X%08X": capital 0X, eight upper-case zero-padded digits.
std::string checkSumText(std::uint32_t sum);

}  // namespace qv
