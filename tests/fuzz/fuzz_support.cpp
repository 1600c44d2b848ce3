/*
 * Gives the fuzz targets one scratch directory per process. The first call to scratchDirectory
 * makes it, sets the file size cap for the whole process, and arranges for the directory to be
 * removed at exit. The check overloads abort on a broken invariant. The file helpers read and
 * write whole files and list or empty a directory, passing over errors. InputReader::bytes hands
 * out input without moving past its end.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <unistd.h>

namespace qv::fuzz {

namespace {

std::string makeScratchDirectory() {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
        base = std::filesystem::temp_directory_path().string();
    }
    std::string pattern = base + "/qv_fuzz_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern + "/";
}

// Never deleted, so the string is still alive when removeScratch runs from atexit.
std::string* scratch = nullptr;

void removeScratch() {
    if (scratch != nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(*scratch, ignored);
    }
}

}  // namespace

const std::string& scratchDirectory() {
    if (scratch == nullptr) {
        rlimit limit{kFileSizeCap, kFileSizeCap};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);
        scratch = new std::string(makeScratchDirectory());
        std::atexit(removeScratch);
    }
    return *scratch;
}

void check(bool holds, const std::string& what) { check(holds, what.c_str()); }

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        // Flushed so that the message reaches the log before abort ends the process.
        std::fflush(stderr);
        std::abort();
    }
}

bool writeWholeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the stream is tested counts a failure that happens while the data is flushed.
    out.close();
    return static_cast<bool>(out);
}

bool writeWholeFile(const std::string& path, const Bytes& bytes) {
    return writeWholeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string readWholeFile(const std::string& path, bool* exists) {
    std::ifstream in(path, std::ios::binary);
    // Only says whether the file could be opened.
    if (exists != nullptr) {
        *exists = static_cast<bool>(in);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> directoryEntries(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code form gives an empty list for a missing directory instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void emptyDirectory(const std::string& directory) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

Bytes InputReader::bytes(std::size_t count) {
    // Asking for more than is left returns only what is left, so at_ never moves past size_.
    const std::size_t n = std::min(count, left());
    Bytes out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
}

}  // namespace qv::fuzz
