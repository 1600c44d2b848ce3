#pragma once
// USB vendor and product ids of a serial port, and the ids of the chips' own
// USB serial ports.
#include <cstdint>
#include <optional>
#include <string>

namespace qv {

struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool operator==(const UsbId&) const = default;
};

constexpr UsbId kChipUsbId{0x7C5A, 0x6001};

inline bool isChipUsbId(const UsbId& id) { return id == kChipUsbId; }

// "vvvv:pppp" in hexadecimal, one to four digits each, surrounding white
// space ignored; nothing for any other text.
std::optional<UsbId> parseUsbId(const std::string& text);

}  // namespace qv
