#pragma once
// Intel HEX to flat binary conversion.
#include <cstdint>
#include <string>

namespace qv {

// Flash address at which a converted main image starts.
constexpr std::uint32_t kImageBaseAddress = 0x01000200;

// Converts the Intel HEX file at `hexPath` into a binary image of the flash
// from `startAddress` on, written beside it: `hexPath` with its last three
// characters replaced by "bin" ("app.hex" gives "app.bin"). Returns that path.
//
// Lines may end in CR LF, LF or CR; records carry up to 255 data bytes and
// every record checksum is verified. Record types 00 (data), 01 (end of file),
// 02 (extended segment address) and 04 (extended linear address) are
// understood; other types are skipped. Under a segment base (02) a record
// that runs past offset 0xFFFF goes on at offset 0 of its segment. Each data
// byte lands at its address minus `startAddress`; bytes below `startAddress`
// are dropped. Before the first accepted data record the binary holds zeros
// (at most 1024 of them); holes between records hold 0xFF. An empty HEX file
// gives an empty binary. The output is written through the file, so memory
// use does not depend on the image size.
//
// Errors (std::runtime_error): "Failed to open hex file !", "Failed to create
// bin file !", "hex file format error !" (missing ':', bad hex digit, short
// or overlong line, bad checksum, first record more than 1024 bytes above
// `startAddress`), and "hex file image of 2 GiB or more is not supported !"
// when the addresses would make an image of 2^31 bytes or more.
std::string convertHexToBin(const std::string& hexPath, std::uint32_t startAddress);

}  // namespace qv
