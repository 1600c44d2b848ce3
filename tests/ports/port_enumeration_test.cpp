/*
 * Tests the functions that read the port table: listUsbSerialPorts, listChipPorts,
 * findFreeChipPort and isChipPort. Each table case builds COM links to pseudo-terminals, dangling
 * paths or plain files, optionally with a <name>.usb id file or a sysfs USB ancestry. Each case
 * then states the names listed, the chip ports in COM order and the free chip port expected.
 * Further tests cover adding to an existing set, a device that goes away, a lower-case link and a
 * missing table.
 */
#include "port_table_fixture.h"

#include "platform/message_loop.h"
#include "ports/port_enumeration.h"
#include "serial/port_table.h"
#include "serial/serial_port.h"

#include <algorithm>
#include <ostream>
#include <optional>

namespace qv::test {
namespace {

// How one entry of the table is made.
struct PortEntry {
    std::string name;
    // Device links to a fresh pty, Dangling to a path never created, and RegularFile to an
    // ordinary file.
    enum Target { Device, Dangling, RegularFile } target = Device;
    std::string usbFile;           // content of <name>.usb; empty: no file
    std::optional<UsbId> sysfsId;  // the device's USB ancestry in sysfs
};

struct TableCase {
    const char* label;
    std::vector<PortEntry> ports;
    // These are COM numbers treated as already open by a record; freeChipPort is 0 when no chip
    // port is free.
    std::vector<int> openInRecords;
    PortNameSet usbPorts;
    std::vector<int> chipPorts;
    int freeChipPort;
};

// Lets gtest print a case by its label.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.label; }

const UsbId kUart{0x0403, 0x6001};
// Written as "7c5a:6001" in the .usb files; product 6002 from the same vendor is no chip.
const UsbId kChip{0x7C5A, 0x6001};

// In the last case, names sort as bytes, so COM10 and COM12 come before COM3; chips are 4, 10 and
// 12, and with 4 open the first free one is 10.
const TableCase kTableCases[] = {
    {"chip marked by its .usb file", {{"COM3", PortEntry::Device, "7c5a:6001\n", {}}}, {}, {"COM3"}, {3}, 3},
    {"upper-case ids and no line end", {{"COM3", PortEntry::Device, "7C5A:6001", {}}}, {}, {"COM3"}, {3}, 3},
    {"UART adapter from sysfs is listed but no chip", {{"COM5", PortEntry::Device, "", kUart}}, {}, {"COM5"}, {}, 0},
    {"chip from sysfs", {{"COM7", PortEntry::Device, "", kChip}}, {}, {"COM7"}, {7}, 7},
    {"product 6002 is no chip", {{"COM8", PortEntry::Device, "7c5a:6002\n", {}}}, {}, {"COM8"}, {}, 0},
    {"the .usb file wins over sysfs", {{"COM4", PortEntry::Device, "7c5a:6001\n", kUart}}, {}, {"COM4"}, {4}, 4},
    {"unreadable .usb file falls back to sysfs",
     {{"COM4", PortEntry::Device, "garbage\n", kUart}},
     {},
     {"COM4"},
     {},
     0},
    {"port without USB ids is not listed", {{"COM4", PortEntry::Device, "", {}}}, {}, {}, {}, 0},
    {"dangling link is absent", {{"COM6", PortEntry::Dangling, "7c5a:6001\n", {}}}, {}, {}, {}, 0},
    {"link to a regular file is absent", {{"COM6", PortEntry::RegularFile, "7c5a:6001\n", {}}}, {}, {}, {}, 0},
    {"a name in lower case is the port in upper case",
     {{"com7", PortEntry::Device, "7c5a:6001", {}}},
     {},
     {"COM7"},
     {7},
     7},
    {"of two spellings the upper-case one counts",
     {{"com7", PortEntry::Device, "7c5a:6001", {}}, {"COM7", PortEntry::Device, "0403:6001", {}}},
     {},
     {"COM7"},
     {},
     0},
    {"names other than COM<n> are ignored",
     {{"COM07", PortEntry::Device, "7c5a:6001", {}},
      {"COM1000", PortEntry::Device, "7c5a:6001", {}},
      {"ttyUSB0", PortEntry::Device, "7c5a:6001", {}}},
     {},
     {},
     {},
     0},
    {"two chips, the first open",
     {{"COM3", PortEntry::Device, "7c5a:6001", {}}, {"COM4", PortEntry::Device, "7c5a:6001", {}}},
     {3},
     {"COM3", "COM4"},
     {3, 4},
     4},
    {"two chips, both open",
     {{"COM3", PortEntry::Device, "7c5a:6001", {}}, {"COM4", PortEntry::Device, "7c5a:6001", {}}},
     {3, 4},
     {"COM3", "COM4"},
     {3, 4},
     0},
    {"names in byte order, chips in COM order, first free by COM number",
     {{"COM10", PortEntry::Device, "7c5a:6001", {}},
      {"COM4", PortEntry::Device, "7c5a:6001", {}},
      {"COM3", PortEntry::Device, "", kUart},
      {"COM12", PortEntry::Device, "7c5a:6001", {}}},
     {4},
     {"COM10", "COM12", "COM3", "COM4"},
     {4, 10, 12},
     10},
};

class PortTableStates : public PortTableFixture, public ::testing::WithParamInterface<TableCase> {
protected:
    void build(const std::vector<PortEntry>& entries) {
        for (const PortEntry& entry : entries) {
            switch (entry.target) {
                case PortEntry::Device: {
                    Pty& pty = newPty();
                    link(entry.name, pty.path());
                    // The sysfs ancestry is attached to the pty's device, so the port can be
                    // identified without a .usb file.
                    if (entry.sysfsId) addSysfsUsbTty(pty.device(), *entry.sysfsId);
                    break;
                }
                case PortEntry::Dangling: link(entry.name, root() + "gone"); break;
                case PortEntry::RegularFile:
                    writeFile(root() + "plain", "x");
                    link(entry.name, root() + "plain");
                    break;
            }
            // The .usb file is written whatever the target, so the dangling and regular-file cases
            // have ids yet must still be absent.
            if (!entry.usbFile.empty()) writeUsbFile(entry.name, entry.usbFile);
        }
    }
};

TEST_P(PortTableStates, ListsAndSearches) {
    const TableCase& c = GetParam();
    build(c.ports);
    // A port counts as open when its COM number is in openInRecords.
    const auto isOpen = [&](const PresentPort& port) {
        return std::find(c.openInRecords.begin(), c.openInRecords.end(), port.comNumber) != c.openInRecords.end();
    };

    PortNameSet listed;
    listUsbSerialPorts(listed);
    EXPECT_EQ(listed, c.usbPorts);
    EXPECT_EQ(listChipPorts(), c.chipPorts);
    EXPECT_EQ(findFreeChipPort(isOpen), c.freeChipPort);
    // isChipPort must agree with chipPorts for every number, including numbers that no case uses.
    for (int n : {3, 4, 5, 6, 7, 8, 10, 12})
        EXPECT_EQ(isChipPort(n), std::count(c.chipPorts.begin(), c.chipPorts.end(), n) == 1) << "COM" << n;
}

INSTANTIATE_TEST_SUITE_P(Cases, PortTableStates, ::testing::ValuesIn(kTableCases),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

using PortEnumeration = PortTableFixture;

TEST_F(PortEnumeration, ListingAddsToTheGivenSetAndKeepsItsNames) {
    Pty& pty = newPty();
    link("COM3", pty.path());
    writeUsbFile("COM3", "7c5a:6001");
    PortNameSet names{"COM3", "COM99"};
    listUsbSerialPorts(names);
    // COM99 is not present yet it stays: listing only adds to the set.
    EXPECT_EQ(names, (PortNameSet{"COM3", "COM99"}));
}

TEST_F(PortEnumeration, APortWhoseDeviceGoesAwayIsNoLongerListed) {
    Pty& pty = newPty();
    link("COM3", pty.path());
    writeUsbFile("COM3", "7c5a:6001");
    ASSERT_EQ(listChipPorts(), std::vector<int>{3});
    // The link remains, but with the device gone the port is neither listed nor a chip port.
    pty.closeMaster();
    EXPECT_TRUE(listChipPorts().empty());
    EXPECT_FALSE(isChipPort(3));
}

// A link made by hand in lower case names the same port: it is listed,
// found and opened as COM7, and no device is given that name again.
TEST_F(PortEnumeration, AHandMadeLowerCaseLinkIsOpenedAsItsPort) {
    Pty& pty = newPty();
    link("com7", pty.path());
    writeUsbFile("com7", "7c5a:6001");
    EXPECT_EQ(portDevicePath(7), pty.path());
    EXPECT_TRUE(isChipPort(7));
    MessageLoop loop;
    SerialPort port;
    ASSERT_TRUE(port.open(7, 921600, &loop));
    port.close();

    // COM1 to COM6 are taken by links to a missing path and COM7 by the lower-case link, so the
    // next free name is COM8.
    for (int n = 1; n < 7; ++n) link(portName(n), root() + "away");
    const UsbSerialDevice device{"/dev/ttyUSB9", "", 1};
    EXPECT_EQ(linkDevices(portsDir(), {device}), std::vector<std::string>{"COM8"});
}

TEST_F(PortEnumeration, NoTableMeansNoPorts) {
    // With the whole directory gone, the listing is empty and no free chip port is found.
    fs::remove_all(portsDir());
    PortNameSet names;
    listUsbSerialPorts(names);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(findFreeChipPort({}), 0);
}

}  // namespace
}  // namespace qv::test
