/*
 * Checks that usbIdFromSysfs finds a character device's vendor and product ids by climbing the
 * fake sysfs tree the fixture builds, and how parseUsbId reads "vendor:product" text.
 */
#include "port_table_fixture.h"

#include "ports/sysfs_usb.h"

namespace qv::test {
namespace {

using SysfsUsb = PortTableFixture;

TEST_F(SysfsUsb, IdsComeFromTheUsbDeviceAboveTheInterface) {
    const dev_t device = makedev(188, 0);
    // The fixture writes idVendor and idProduct only in the USB device directory, two levels above
    // the tty's interface directory, so the walk must climb past the interface.
    addSysfsUsbTty(device, {0x7C5A, 0x6001});
    EXPECT_EQ(usbIdFromSysfs(device, sysDir()), (UsbId{0x7C5A, 0x6001}));
}

TEST_F(SysfsUsb, DevicesWithoutUsbAncestryHaveNoIds) {
    const dev_t platformTty = makedev(4, 64);
    addSysfsPlainTty(platformTty);
    EXPECT_EQ(usbIdFromSysfs(platformTty, sysDir()), std::nullopt);
    // This device number has no dev/char link in the fake tree.
    EXPECT_EQ(usbIdFromSysfs(makedev(136, 3), sysDir()), std::nullopt) << "not in sysfs at all";
}

TEST_F(SysfsUsb, TheWalkStopsAtTheSysfsRoot) {
    // ids lying above the tree must not be taken for the device's own
    writeFile(root() + "idVendor", "7c5a\n");
    writeFile(root() + "idProduct", "6001\n");
    const dev_t platformTty = makedev(4, 65);
    // root() is the parent of sysDir(), so the id files above are reachable only by walking out of
    // sys/.
    addSysfsPlainTty(platformTty);
    EXPECT_EQ(usbIdFromSysfs(platformTty, sysDir()), std::nullopt);
}

TEST(UsbIdText, Parsing) {
    EXPECT_EQ(parseUsbId(" 7c5a:6001 \n"), (UsbId{0x7C5A, 0x6001}));
    EXPECT_EQ(parseUsbId("403:6001"), (UsbId{0x0403, 0x6001}));
    // These cases show that each side takes one to four hex digits and nothing may follow the
    // trailing whitespace.
    for (const char* bad : {"", "7c5a", "7c5a:", ":6001", "7c5a6001", "7c5a:60011", "7c5g:6001", "7c5a:6001 x"})
        EXPECT_EQ(parseUsbId(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qv::test
