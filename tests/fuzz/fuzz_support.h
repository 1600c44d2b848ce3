#pragma once
// What every fuzz target shares: the libFuzzer entry points, a scratch
// directory that lives as long as the process, a cap on the size of any file
// the process writes, invariant checks that abort (so that the fuzzer keeps
// the input), and whole-file helpers.
//
// Each target is built twice: linked with libFuzzer (scripts/fuzz.sh), and
// as a plain program (replay_main.cpp) that runs the target once on every
// file of the directories it is given, which CTest does over the target's
// corpus and regressions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qv::fuzz {

using Bytes = std::vector<std::uint8_t>;

// No file the process writes grows beyond this; a write past it fails
// (EFBIG) instead of filling the disk.
constexpr std::uint64_t kFileSizeCap = 1u << 20;

// Once per process: caps file sizes (RLIMIT_FSIZE, SIGXFSZ ignored) and
// makes the scratch directory, removed again at exit. Returns it, with a
// trailing '/'. It lies in /dev/shm when that is writable, so that the
// fsync of every settings write costs nothing.
const std::string& scratchDirectory();

// Aborts with `what` on standard error when `holds` is false.
void check(bool holds, const std::string& what);
// The same for a fixed text, which costs nothing while the check holds.
void check(bool holds, const char* what);

bool writeWholeFile(const std::string& path, std::string_view bytes);
bool writeWholeFile(const std::string& path, const Bytes& bytes);
// The whole file; `exists` false (and empty) when it cannot be opened.
std::string readWholeFile(const std::string& path, bool* exists = nullptr);
// Names in `directory`, sorted, without "." and "..".
std::vector<std::string> directoryEntries(const std::string& directory);
// Removes everything inside `directory`, keeping the directory.
void emptyDirectory(const std::string& directory);

// Reads an input from the front: bytes, numbers and pieces, and zeros once
// it is used up, so that every input means something.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::size_t left() const { return size_ - at_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t word() {
        const std::uint8_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }
    Bytes bytes(std::size_t count);
    Bytes rest() { return bytes(left()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace qv::fuzz
