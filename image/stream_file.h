#pragma once
// A C stream that closes itself, for reading and writing files in pieces.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace qv {

struct StreamCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using StreamFile = std::unique_ptr<std::FILE, StreamCloser>;

// Fails for a name with a NUL byte: cut short there it would name another file.
inline StreamFile openStream(const std::string& path, const char* mode) {
    if (path.find('\0') != std::string::npos) return nullptr;
    return StreamFile(std::fopen(path.c_str(), mode));
}

// Reads up to `count` bytes; fewer only at the end of the file or on an error.
inline std::size_t readBytes(std::FILE* file, std::uint8_t* out, std::size_t count) {
    return std::fread(out, 1, count, file);
}

inline bool writeBytes(std::FILE* file, const std::uint8_t* data, std::size_t count) {
    return std::fwrite(data, 1, count, file) == count;
}

inline bool seekTo(std::FILE* file, std::uint64_t offset) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Closes the stream and reports whether everything written reached the file.
inline bool closeStream(StreamFile& file) { return std::fclose(file.release()) == 0; }

}  // namespace qv
