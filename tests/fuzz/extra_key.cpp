// The extra download file keys. The input is the configuration file's text;
// its "ExtraDownloadFile%dInfo" keys name files of a fixed set made afresh in
// the scratch directory (the working directory of the target), by relative
// path. Inputs with a '/' are passed over, so that no key reaches outside.
// Every entry that is listed must pass validation and, unless it is erase-only,
// be sent from a file whose size and digest it carries; the fixture files
// themselves stay as they were.
//
// Two keys converting into the same .bin (the same HEX twice, or a HEX
// beside a listed .bin of its name) are refused at Start, which the tests of
// the list check; such entries are not held to their file here.
#include "fuzz/fuzz_support.h"

#include "config/extra_files.h"
#include "image/text_helpers.h"
#include "platform/ini_profile.h"

#include <map>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace {

using qv::fuzz::Bytes;
using qv::fuzz::check;

// An Intel HEX text placing `size` bytes of a pattern at `address`.
std::string hexText(std::uint32_t address, std::size_t size, std::uint8_t seed) {
    std::string text;
    const auto record = [&text](std::uint16_t offset, std::uint8_t type, const Bytes& data) {
        static const char* const digits = "0123456789ABCDEF";
        Bytes bytes{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                    static_cast<std::uint8_t>(offset & 0xFF), type};
        bytes.insert(bytes.end(), data.begin(), data.end());
        std::uint8_t sum = 0;
        for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
        bytes.push_back(static_cast<std::uint8_t>(-sum));
        text += ':';
        for (std::uint8_t b : bytes) {
            text += digits[b >> 4];
            text += digits[b & 15];
        }
        text += "\r\n";
    };
    record(0, 0x04, {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16)});
    for (std::size_t at = 0; at < size; at += 32) {
        Bytes piece;
        for (std::size_t i = at; i < std::min(size, at + 32); ++i)
            piece.push_back(static_cast<std::uint8_t>(i * 13 + seed));
        record(static_cast<std::uint16_t>((address & 0xFFFF) + at), 0x00, piece);
    }
    record(0, 0x01, {});
    return text;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

// The fixture: name and content.
const std::map<std::string, std::string>& fixtureFiles() {
    static const std::map<std::string, std::string> files = [] {
        std::map<std::string, std::string> made;
        const Bytes app = pattern(1500, 1);
        const Bytes area = pattern(3000, 2);
        made["app.bin"] = std::string(app.begin(), app.end());  // the main image
        made["area.bin"] = std::string(area.begin(), area.end());
        made["empty.bin"] = std::string();
        made["param.hex"] = hexText(0x01020000, 2000, 3);
        made["low.hex"] = hexText(0x01000000, 600, 4);
        return made;
    }();
    return files;
}

std::string pathField(const std::string& value) { return value.substr(0, value.find('|')); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check(::chdir(qv::fuzz::scratchDirectory().c_str()) == 0, "cannot enter the scratch directory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string ini(reinterpret_cast<const char*>(data), size);
    if (ini.find('/') != std::string::npos) return 0;
    const std::string& dir = qv::fuzz::scratchDirectory();
    qv::fuzz::emptyDirectory(dir);
    for (const auto& [name, content] : fixtureFiles()) qv::fuzz::writeWholeFile(dir + name, content);
    const std::string iniPath = dir + "QVZurazUvirer.ini";
    qv::fuzz::writeWholeFile(iniPath, ini);

    // Which .bin each key's HEX conversion writes, as the list will read the keys.
    std::map<std::string, int> convertedInto;
    for (int n = 1;; ++n) {
        std::string value;
        try {
            value = qv::getProfileString("MainConfig Setting", "ExtraDownloadFile" + std::to_string(n) + "Info", "",
                                         iniPath);
        } catch (const qv::ProfileValueTooLong&) {
            break;  // the list refuses it as well
        }
        if (value.empty()) break;
        const std::string path = pathField(value);
        if (qv::endsWithNoCase(path, "hex")) ++convertedInto[path.substr(0, path.size() - 3) + "bin"];
    }

    qv::ExtraFileList list;
    try {
        list.loadExtraFiles(iniPath);
    } catch (const std::runtime_error& error) {
        check(*error.what() != '\0', "an extra file failure without a message");
    }

    std::set<std::string> sources;
    for (const qv::ExtraFileEntry& entry : list) {
        check(sources.insert(entry.sourcePath).second, "two entries for " + entry.sourcePath);
        try {
            qv::validateExtraFile(entry);
        } catch (const std::runtime_error& error) {
            check(false, "a listed entry fails validation: " + std::string(error.what()));
        }
        if (entry.eraseOnly == 1) {
            check(entry.length != 0 && entry.downloadPath.empty(), "an erase-only entry with data or no length");
            continue;
        }
        const bool ownConversion = qv::endsWithNoCase(entry.sourcePath, "hex");
        if (convertedInto[entry.downloadPath] > (ownConversion ? 1 : 0)) continue;  // see the note at the top
        bool exists = false;
        const std::string content = qv::fuzz::readWholeFile(entry.downloadPath, &exists);
        check(exists, "the file of " + entry.sourcePath + " is missing");
        check(content.size() == entry.length, "the length of " + entry.sourcePath + " is not its file's");
        check(qv::sha256(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()) == entry.digest,
              "the digest of " + entry.sourcePath + " is not its file's");
    }
    for (const auto& [name, content] : fixtureFiles()) {
        check(qv::fuzz::readWholeFile(dir + name) == content, "reading the keys changed " + name);
    }
    return 0;
}
