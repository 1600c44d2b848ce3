/*
 * Finds a character device's USB ids through sysfs. It resolves dev/char/<major>:<minor> to the
 * device's directory, then walks up through the parent directories until one holds both idVendor
 * and idProduct.
 */
#include "ports/sysfs_usb.h"

#include <filesystem>
#include <fstream>
#include <sys/sysmacros.h>

namespace qv {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

std::optional<UsbId> readIdFiles(const fs::path& dir) {
    const auto vendor = readFirstLine(dir / "idVendor");
    const auto product = readFirstLine(dir / "idProduct");
    if (!vendor || !product) return std::nullopt;
    // The two ids are joined as "vvvv:pppp", the format of the .usb files, so a single parser
    // reads both.
    return parseUsbId(*vendor + ":" + *product);
}

}  // namespace

std::optional<UsbId> usbIdFromSysfs(dev_t device, const std::string& sysfsRoot) {
    std::error_code ec;
    const fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec) return std::nullopt;
    // For example, major 4 and minor 64 give the link dev/char/4:64.
    const fs::path link = root / "dev" / "char" / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    fs::path dir = fs::canonical(link, ec);
    if (ec) return std::nullopt;
    // Never leave the sysfs tree, whatever its links say.
    const auto isInside = [&](const fs::path& p) {
        const auto rel = p.lexically_relative(root);
        // A relative path that is empty or starts with ".." lies outside the root.
        return !rel.empty() && *rel.begin() != "..";
    };
    // The walk stops at the root itself or on leaving it, so a device with no USB ancestor yields
    // nothing.
    while (isInside(dir) && dir != root) {
        if (const auto id = readIdFiles(dir)) return id;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

}  // namespace qv
