#pragma once
// Intel HEX to flat binary conversion.
#include <cstdint>
#include <string>

namespace qv {

// Flash address at which a converted main image starts.
constexpr std::uint32_t kImageBaseAddress = 0x01000200;

// The largest image a HEX file may convert to, far above any chip's flash:
// a damaged or hand-made file cannot fill the disk.
constexpr std::uint64_t kHexImageSizeLimit = 64u << 20;

// The binary a HEX file converts to: `hexPath` with its last three
// characters replaced by "bin" ("app.hex" gives "app.bin").
std::string hexBinPath(const std::string& hexPath);

// Converts the Intel HEX file at `hexPath` into a binary image of the flash
// from `startAddress` on, written beside it at hexBinPath(hexPath), replacing
// any file of that name. Returns that path.
//
// Lines may end in CR LF, LF or CR; records carry up to 255 data bytes and
// every record checksum is verified. Record types 00 (data), 01 (end of file),
// 02 (extended segment address) and 04 (extended linear address) are
// understood; other types are skipped. Under a segment base (02) a record
// that runs past offset 0xFFFF goes on at offset 0 of its segment. Each data
// byte lands at its address minus `startAddress`; bytes below `startAddress`
// are dropped. Before the first accepted data record the binary holds zeros
// (at most 1024 of them); holes between records hold 0xFF. An empty HEX file
// gives an empty binary. Memory use does not depend on the image size.
//
// The whole HEX file is checked before the binary is created, so a failure
// other than a write error leaves any existing binary as it was. Errors
// (std::runtime_error): "Failed to open hex file !", "Failed to create bin
// file !", "Failed to write bin file !", and "hex file format error !"
// (missing ':', bad hex digit, short or overlong line, bad checksum, first
// record more than 1024 bytes above `startAddress`, an image larger than
// kHexImageSizeLimit).
std::string convertHexToBin(const std::string& hexPath, std::uint32_t startAddress);

}  // namespace qv
