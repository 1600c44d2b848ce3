/*
 * Tests the linking of USB serial devices to COMn symlinks in the fixture's port table.
 * linkDevices gets each device's node path, its by-path name (which may be empty) and its device.
 * The tests check which names it returns as newly made and what each new link points to. A name
 * counts as taken when it is linked, even to a missing target, or when it has a usb file. A device
 * whose node path or by-path name is already a link's target keeps that link and gets no new name.
 */
#include "port_table_fixture.h"

#include "ports/port_enumeration.h"

namespace qv::test {
namespace {

class UsbSerialLinks : public PortTableFixture {
protected:
    // Returns the link's stored target text without resolving it, so a test can tell a by-path
    // target from a device-node target.
    std::string linkTarget(const std::string& name) { return fs::read_symlink(portsDir() + name).string(); }
    // A stand-in for udev's /dev/serial/by-path/ name of a device.
    std::string byPathFor(const Pty& pty, const std::string& socket) {
        // create_directories reports no error when the directory already exists, so a test can
        // call this more than once.
        fs::create_directories(root() + "by-path");
        const std::string path = root() + "by-path/" + socket;
        // The by-path name points at the pty node, so resolving it reaches the live device.
        fs::create_symlink(pty.path(), path);
        return path;
    }
};

// COM1 is linked to a live device, COM2 has only a usb file and COM3 points at nothing. All three
// count as taken, so the fresh device gets COM4.
TEST_F(UsbSerialLinks, ANewDeviceTakesTheLowestNameNeitherLinkedNorMarked) {
    Pty& present = newPty();
    Pty& fresh = newPty();
    link("COM1", present.path());
    writeUsbFile("COM2", "7c5a:6001");   // a writer about to link COM2
    link("COM3", root() + "unplugged");  // kept for a device now unplugged
    const std::string byPath = byPathFor(fresh, "usb-0:2:1.0-port0");

    // The result lists only the names made by this call.
    EXPECT_EQ(linkDevices(portsDir(), {{fresh.path(), byPath, fresh.device()}}), std::vector<std::string>{"COM4"});
    // When a by-path name is given, the link targets it rather than the device node.
    EXPECT_EQ(linkTarget("COM4"), byPath);
}

TEST_F(UsbSerialLinks, WithoutByPathNameTheDeviceNodeIsLinked) {
    Pty& fresh = newPty();
    EXPECT_EQ(linkDevices(portsDir(), {{fresh.path(), "", fresh.device()}}), std::vector<std::string>{"COM1"});
    EXPECT_EQ(linkTarget("COM1"), fresh.path());
}

// COM7 matches by node path and COM9 by by-path name, so neither device gets a new link and both
// calls return nothing.
TEST_F(UsbSerialLinks, ADeviceAlreadyInTheTableKeepsItsName) {
    Pty& byNode = newPty();
    Pty& bySocket = newPty();
    link("COM7", byNode.path());  // made by hand
    const std::string byPath = byPathFor(bySocket, "usb-0:3:1.0-port0");
    link("COM9", byPath);

    EXPECT_TRUE(
        linkDevices(portsDir(), {{byNode.path(), "", byNode.device()}, {bySocket.path(), byPath, bySocket.device()}})
            .empty());
    // A second pass over the same devices changes nothing either.
    EXPECT_TRUE(linkDevices(portsDir(), {{byNode.path(), "", byNode.device()}}).empty());
    // Nothing besides the two hand-made links was added to the table directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(portsDir()), fs::directory_iterator()), 2);
}

// While COM2 dangles it still reserves its name, so the other device gets COM1. Once the socket
// name exists, the replugged device matches COM2's target text and gets no new name.
TEST_F(UsbSerialLinks, AReplugInTheSameSocketFindsItsDanglingLink) {
    // COM2 names the socket while nothing is plugged into it.
    const std::string socket = root() + "by-path/usb-0:4:1.0-port0";
    // Nothing exists at the socket path yet, so COM2 dangles.
    link("COM2", socket);
    Pty& other = newPty();
    EXPECT_EQ(linkDevices(portsDir(), {{other.path(), "", other.device()}}), std::vector<std::string>{"COM1"});

    Pty& replugged = newPty();
    fs::create_directories(root() + "by-path");
    fs::create_symlink(replugged.path(), socket);
    EXPECT_TRUE(linkDevices(portsDir(), {{replugged.path(), socket, replugged.device()}}).empty());
}

TEST_F(UsbSerialLinks, MissingTableIsCreated) {
    // With the directory gone, linkDevices must create it before it can make COM1.
    fs::remove_all(portsDir());
    Pty& fresh = newPty();
    EXPECT_EQ(linkDevices(portsDir(), {{fresh.path(), "", fresh.device()}}), std::vector<std::string>{"COM1"});
}

// The devices are linked in source order, COM1 then COM2. listChipPorts reports only port 2, the
// one whose sysfs ids are the second pair.
TEST_F(UsbSerialLinks, ListingLinksNewDevicesAndReadsTheirIdsFromSysfs) {
    Pty& adapter = newPty();
    Pty& chip = newPty();
    addSysfsUsbTty(adapter.device(), {0x0403, 0x6001});
    addSysfsUsbTty(chip.device(), {0x7C5A, 0x6001});
    // The installed source replaces real enumeration, so listUsbSerialPorts sees exactly these two
    // devices.
    setUsbSerialDeviceSource([&] {
        return std::vector<UsbSerialDevice>{{adapter.path(), "", adapter.device()}, {chip.path(), "", chip.device()}};
    });

    PortNameSet names;
    listUsbSerialPorts(names);
    EXPECT_EQ(names, (PortNameSet{"COM1", "COM2"}));
    EXPECT_EQ(listChipPorts(), std::vector<int>{2});
}

}  // namespace
}  // namespace qv::test
