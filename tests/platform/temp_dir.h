/*
 * Creates a uniquely named directory under the system temp path when constructed and deletes it,
 * with everything inside, when destroyed, so each test works in its own files. Copying is disabled
 * so that only one object ever removes a given directory. The helpers build paths inside it, list
 * its entry names, and read or write whole files as raw bytes.
 */
#pragma once
// A fresh directory under /tmp for one test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

namespace qv::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_platform_XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX inside the buffer, which is why pattern.data() is
        // passed and the edited string is kept; on failure it throws, so no object exists without
        // a directory.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // Removal errors are swallowed so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

    // Returns bare file names, sorted by the set; the listing is not recursive.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    static void write(const std::string& path, const std::string& bytes) {
        // trunc makes a second write replace the earlier content rather than extend it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // istreambuf_iterator keeps every byte, whitespace included; a file that cannot be opened
        // yields an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};

}  // namespace qv::test
