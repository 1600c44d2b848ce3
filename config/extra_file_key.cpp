// The value of one "ExtraDownloadFile%dInfo" key:
// path|eraseOnly|encrypted|start address|length, the numbers hexadecimal;
// and the files it names or writes.
#include "config/extra_files.h"
#include "image/checksums.h"
#include "image/hex_to_bin.h"
#include "image/text_helpers.h"
#include "platform/files.h"

#include <optional>
#include <stdexcept>

namespace qv {

namespace {

// The largest binary accepted, 2^31−1 bytes; loadExtraFileContent refuses bigger files before
// narrowing the size to 32 bits.
constexpr std::uint64_t kLongestExtraFile = 0x7FFFFFFF;

// A hexadecimal number with or without 0x, surrounding blanks allowed; empty
// reads as 0. Nothing when it holds another character or exceeds 32 bits.
std::optional<std::uint32_t> parseHex32(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    // Only one prefix is dropped, and "0x" alone leaves empty text, which reads as 0.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Checked after every digit, so "100000000" (2^32) fails at its last digit, while leading
        // zeros never overflow.
        if (value > 0xFFFFFFFFu) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

ExtraFileEntry parseExtraFileKey(const std::string& key, const std::string& value) {
    const std::string prefix = "配置文件中:" + key;
    // Every failure except a missing file puts the key name in front of its message.
    const auto fail = [&](const char* suffix) { throw std::runtime_error(prefix + suffix); };
    const char* const formatError = "格式错误";

    const auto firstBar = value.find('|');
    if (firstBar == std::string::npos) {
        fail(formatError);
    }
    ExtraFileEntry entry;
    entry.sourcePath = value.substr(0, firstBar);
    // The file must exist even for an erase-only key, because this check comes before the flags
    // are read.
    if (entry.sourcePath.empty() || !fileExists(entry.sourcePath)) {
        throw std::runtime_error("[" + entry.sourcePath + "]文件不存在!");
    }
    std::string_view rest = std::string_view(value).substr(firstBar + 1);

    // Fields 2 and 3: one character, "0" or "1", then a separator.
    const auto flag = [&](const char* valueError) {
        // Each flag needs its character plus a bar; a flag with nothing after it is a format
        // error, not a value error.
        if (rest.size() < 2 || rest[1] != '|') {
            fail(formatError);
        }
        if (rest[0] != '0' && rest[0] != '1') {
            fail(valueError);
        }
        const auto flagValue = static_cast<std::uint8_t>(rest[0] - '0');
        rest.remove_prefix(2);
        return flagValue;
    };
    // eraseOnly is read before encrypted, and each call consumes two characters of rest.
    entry.eraseOnly = flag("的只擦标识符取值错误");
    entry.encrypted = flag("的加密标识符取值错误");

    const auto addressEnd = rest.find('|');
    if (addressEnd == std::string_view::npos) {
        fail(formatError);
    }
    const auto address = parseHex32(rest.substr(0, addressEnd));
    if (!address) {
        fail(formatError);
    }
    entry.startAddress = *address;
    // encrypted is already set here because it picks the alignment: 0x01008000 passes either way,
    // 0x01001000 only with encrypted 0.
    if (!meetsAddressRules(entry.startAddress, entry.encrypted)) {
        fail("的起始地址取值错误");
    }
    rest.remove_prefix(addressEnd + 1);
    // An empty length field is refused here, even though parseHex32 would read it as 0.
    if (rest.empty()) {
        fail(formatError);
    }
    // The length runs to the end of the text, so a further bar makes it a format error.
    const auto length = parseHex32(rest);
    if (!length) {
        fail(formatError);
    }
    entry.length = *length;

    // Erase-only areas skip the file type check and get no downloadPath; their length is the size
    // erased.
    if (entry.eraseOnly == 1) {
        if (entry.length == 0) {
            fail("填写错误[只擦标识符为1时长度不能为0]");
        }
        return entry;
    }
    // The suffix is compared without its dot, so any path ending in "hex" or "bin" passes.
    const bool isHex = endsWithNoCase(entry.sourcePath, "hex");
    if (!isHex && !endsWithNoCase(entry.sourcePath, "bin")) {
        fail("文件类型错误");
    }
    // A HEX file only gets its binary's path here; loadExtraFileContent does the conversion.
    entry.downloadPath = isHex ? hexBinPath(entry.sourcePath) : entry.sourcePath;
    return entry;
}

void loadExtraFileContent(const std::string& key, ExtraFileEntry& entry) {
    if (entry.eraseOnly == 1) {
        return;
    }
    if (endsWithNoCase(entry.sourcePath, "hex")) {
        // The conversion uses the entry's own start address, and downloadPath takes whatever path
        // the conversion returns.
        entry.downloadPath = convertHexToBin(entry.sourcePath, entry.startAddress);
    }
    const std::uint64_t size = fileSize(entry.downloadPath);
    if (size == 0) {
        // Nothing to write (a HEX file whose data all lie below its start
        // address, or an empty binary): the chip would report success.
        throw std::runtime_error("配置文件中:" + key + "格式错误");
    }
    if (size > kLongestExtraFile) {
        throw std::runtime_error("文件大小超出范围(需小于2GB),路径为:[" + entry.downloadPath + "]");
    }
    // For a written area, the real size of the binary replaces the configured length.
    entry.length = static_cast<std::uint32_t>(size);
    entry.digest = sha256OfFile(entry.downloadPath);
}

namespace {

// What one key's value names before it is parsed: its file, and the binary
// its conversion would write (empty when it is not a HEX file to write).
struct NamedFiles {
    std::string path;
    std::string converted;
};

NamedFiles namedBy(const std::string& value) {
    const auto bar = value.find('|');
    if (bar == std::string::npos) {
        return {};
    }
    // A second field of '0' marks an area to write, so only then does a HEX path name a conversion
    // target.
    NamedFiles named{value.substr(0, bar), {}};
    if (bar + 1 < value.size() && value[bar + 1] == '0' && endsWithNoCase(named.path, "hex")) {
        named.converted = hexBinPath(named.path);
    }
    return named;
}

}  // namespace

void checkConversionTargets(const std::vector<ExtraFileKey>& keys, std::size_t index, const ExtraFileEntry& entry,
                            const std::string& mainImagePath) {
    const std::string prefix = "配置文件中:" + keys[index].key + "格式错误:转换[";
    const auto refuse = [&](const std::string& converted, const std::string& replaced) {
        throw std::runtime_error(prefix + converted + "]会覆盖[" + replaced + "]");
    };
    // The main image converts only when its extension equals "hex" ignoring case, a stricter test
    // than the entries' suffix match.
    const bool mainConverts = !mainImagePath.empty() && equalsNoCase(fileExtension(mainImagePath), "hex");
    const std::string mainConverted = mainConverts ? hexBinPath(mainImagePath) : std::string();

    // This runs before the erase-only return, so even an erase-only key may not name the main
    // image's converted binary.
    if (mainConverts && entry.sourcePath == mainConverted) {
        refuse(mainImagePath, entry.sourcePath);
    }
    if (entry.eraseOnly == 1 || !endsWithNoCase(entry.sourcePath, "hex")) {
        return;
    }
    const std::string converted = hexBinPath(entry.sourcePath);
    if (converted == mainImagePath) {
        refuse(entry.sourcePath, mainImagePath);
    }
    if (mainConverts && converted == mainConverted) {
        refuse(entry.sourcePath, mainImagePath + "]转换出的[" + converted);
    }
    for (std::size_t other = 0; other < keys.size(); ++other) {
        const NamedFiles named = namedBy(keys[other].value);
        // Skips this key and any key naming the same file, because loadExtraFiles drops those
        // duplicates.
        if (other == index || named.path == entry.sourcePath) {
            continue;  // the same file, listed once
        }
        // Another key's own file, erase-only or not, would be overwritten by this conversion.
        if (named.path == converted) {
            refuse(entry.sourcePath, converted);
        }
        // Two different HEX files whose binaries share one path would overwrite each other; an
        // empty named.converted never matches, since converted is not empty.
        if (named.converted == converted) {
            refuse(entry.sourcePath, named.path + "]转换出的[" + converted);
        }
    }
}

}  // namespace qv
