/*
 * Builds and checks the list of extra download areas that step 6 walks. loadExtraFiles reads the
 * numbered keys, and for each one parses it, checks its conversion targets, converts and hashes
 * its file, then adds it through addExtraFile. addExtraFile drops duplicates by source path and
 * validates flags, address, length and type. Later, readPiece opens an entry's binary again for
 * each piece step 6 asks for.
 */
#include "config/extra_files.h"

#include "image/stream_file.h"
#include "image/text_helpers.h"
#include "platform/format_text.h"
#include "platform/ini_profile.h"

#include <algorithm>
#include <stdexcept>

namespace qv {

void ExtraFileEntry::readPiece(std::uint32_t offset, std::uint8_t* out, std::size_t count) const {
    // The file is opened on each call, so no handle stays open between pieces.
    StreamFile file = openStream(downloadPath, "rb");
    if (!file) {
        throw std::runtime_error(formatText("step6 打开%s文件失败", downloadPath.c_str()));
    }
    // A failed seek and a short read both give the same too-little-data error.
    if (!seekTo(file.get(), offset) || readBytes(file.get(), out, count) != count) {
        throw std::runtime_error(formatText("step6 读取%s文件数据不足", downloadPath.c_str()));
    }
}

bool meetsAddressRules(std::uint32_t startAddress, std::uint8_t encrypted) {
    // Any encrypted value other than 1 takes the plain alignment here; validateExtraFile refuses
    // values above 1 before this check.
    const std::uint32_t alignment = encrypted == 1 ? kExtraAlignEncrypted : kExtraAlignPlain;
    return startAddress >= kExtraAreaLowest && startAddress % alignment == 0;
}

bool hasExtensionIn(std::string_view path, std::initializer_list<std::string_view> list) {
    const auto dot = path.rfind('.');
    // The extension keeps its dot, so "a.hex" compares ".hex"; a path without a dot is compared
    // whole.
    return isInListNoCase(dot == std::string_view::npos ? path : path.substr(dot), list);
}

void validateExtraFile(const ExtraFileEntry& entry) {
    if (entry.eraseOnly > 1) {
        throw std::runtime_error(formatText("仅擦除标识:[%d]异常", entry.eraseOnly));
    }
    if (entry.encrypted > 1) {
        throw std::runtime_error(formatText("加密标识:[%d]异常", entry.encrypted));
    }
    if (!meetsAddressRules(entry.startAddress, entry.encrypted)) {
        throw std::runtime_error(std::string("In the configuration file: The starting address of ") + " is wrong ");
    }
    if (entry.eraseOnly == 1) {
        if (entry.length == 0) {
            throw std::runtime_error(
                std::string("In the configuration file: ") +
                " is incorrectly filled in [the length cannot be 0 only when the identifier is 1] ");
        }
        return;
    }
    if (entry.sourcePath.empty()) {
        throw std::runtime_error(std::string("In the configuration file: ") +
                                 " is incorrectly filled in [only the file path cannot be empty "
                                 "when the identifier is 0]");
    }
    if (!hasExtensionIn(entry.sourcePath, {".hex", ".bin"})) {
        throw std::runtime_error(std::string("In the configuration file: ") + " file type error ");
    }
}

bool ExtraFileList::addExtraFile(const ExtraFileEntry& entry) {
    for (const ExtraFileEntry& listed : entries_) {
        // The comparison is byte-exact, so paths differing only in case are separate entries.
        if (listed.sourcePath == entry.sourcePath) {
            return false;
        }
    }
    // A rejected entry never joins the list, so every later chip that
    // brings it is refused the same way instead of writing it in step 6.
    validateExtraFile(entry);
    entries_.push_back(entry);
    return true;
}

void ExtraFileList::loadExtraFiles(const std::string& iniPath, const std::string& mainImagePath) {
    entries_.clear();
    std::vector<ExtraFileKey> keys;
    // Numbering starts at 1 with no gaps: the first empty value ends the scan, so key 3 is never
    // read when key 2 is empty.
    for (int n = 1;; ++n) {
        std::string key = "ExtraDownloadFile" + std::to_string(n) + "Info";
        std::string value = getProfileString("MainConfig Setting", key, "", iniPath);
        if (value.empty()) {
            break;
        }
        keys.push_back({std::move(key), std::move(value)});
    }
    // Every key is gathered first because checkConversionTargets compares against all keys'
    // values, later ones included.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ExtraFileEntry entry = parseExtraFileKey(keys[i].key, keys[i].value);
        const bool listed = std::any_of(entries_.begin(), entries_.end(),
                                        [&](const ExtraFileEntry& e) { return e.sourcePath == entry.sourcePath; });
        if (listed) {
            continue;  // converting it again could change the listed entry's file
        }
        checkConversionTargets(keys, i, entry, mainImagePath);
        // Conversion runs only after the targets pass the check, so it never writes over a file in
        // use.
        loadExtraFileContent(keys[i].key, entry);
        addExtraFile(entry);
    }
}

}  // namespace qv
