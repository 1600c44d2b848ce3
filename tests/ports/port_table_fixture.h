#pragma once
// A program directory of its own with a port table, pseudo-terminals as the
// ports' devices and a fake sysfs tree that gives devices a USB ancestry.
#include "platform/files.h"
#include "ports/present_ports.h"
#include "ports/usb_id.h"
#include "ports/usb_serial_links.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace qv::test {

namespace fs = std::filesystem;

// A pseudo-terminal whose slave /dev/pts/N exists while this object lives.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        path_ = ptsname(master_);
        struct stat st {};
        stat(path_.c_str(), &st);
        device_ = st.st_rdev;
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // The slave node disappears with the master.
    void closeMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    const std::string& path() const { return path_; }
    dev_t device() const { return device_; }

    // What the port's user wrote, collected until `quietMs` pass without more.
    std::vector<std::uint8_t> readAvailable(int quietMs = 50) {
        std::vector<std::uint8_t> bytes;
        for (;;) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, quietMs) <= 0 || (fd.revents & POLLIN) == 0) return bytes;
            std::uint8_t buffer[256];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) return bytes;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
    }

private:
    int master_ = -1;
    std::string path_;
    dev_t device_ = 0;
};

// A temporary program directory with ports/ and sys/, made the program
// directory and the sysfs root for the test's duration; no real USB device
// is looked at.
class PortTableFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(portsDir());
        fs::create_directories(sysDir());
        setProgramDirectory(root());
        setSysfsRoot(sysDir());
        setUsbSerialDeviceSource([] { return std::vector<UsbSerialDevice>{}; });
    }
    void TearDown() override {
        setUsbSerialDeviceSource({});
        setSysfsRoot({});
    }

    // The program directory, with a trailing '/'.
    const std::string& root() const { return dir_.path(); }
    std::string portsDir() const { return dir_.file("ports/"); }
    std::string sysDir() const { return dir_.file("sys"); }

    Pty& newPty() { return *ptys_.emplace_back(std::make_unique<Pty>()); }

    // A port on a new pseudo-terminal, published as a writer of the table
    // does: the .usb file first, then the link.
    Pty& publish(const std::string& name, const std::string& usbId) {
        Pty& pty = newPty();
        if (!usbId.empty()) writeUsbFile(name, usbId);
        link(name, pty.path());
        return pty;
    }
    // Takes a port off the table: the link first, then the .usb file.
    void unpublish(const std::string& name) {
        std::error_code ec;
        fs::remove(portsDir() + name, ec);
        fs::remove(portsDir() + name + ".usb", ec);
    }

    void link(const std::string& name, const std::string& target) { fs::create_symlink(target, portsDir() + name); }
    void writeUsbFile(const std::string& name, const std::string& text) { writeFile(portsDir() + name + ".usb", text); }

    // Puts `device` into the fake sysfs as a tty below a USB device with `id`
    // (through an interface directory, as a real ttyUSB/ttyACM sits).
    void addSysfsUsbTty(dev_t device, UsbId id) {
        char ids[2][8];
        std::snprintf(ids[0], sizeof ids[0], "%04x", id.vendor);
        std::snprintf(ids[1], sizeof ids[1], "%04x", id.product);
        const std::string usbDevice = "devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(++usbCount_);
        const std::string tty = usbDevice + "/1-" + std::to_string(usbCount_) + ":1.0/ttyUSB" +
                                std::to_string(usbCount_) + "/tty/ttyUSB" + std::to_string(usbCount_);
        fs::create_directories(sysDir() + "/" + tty);
        writeFile(sysDir() + "/" + usbDevice + "/idVendor", std::string(ids[0]) + "\n");
        writeFile(sysDir() + "/" + usbDevice + "/idProduct", std::string(ids[1]) + "\n");
        addDevChar(device, tty);
    }
    // Puts `device` into the fake sysfs without a USB parent.
    void addSysfsPlainTty(dev_t device) {
        const std::string tty = "devices/platform/serial8250/tty/ttyS" + std::to_string(++usbCount_);
        fs::create_directories(sysDir() + "/" + tty);
        addDevChar(device, tty);
    }

private:
    void addDevChar(dev_t device, const std::string& devicePath) {
        fs::create_directories(sysDir() + "/dev/char");
        fs::create_symlink("../../" + devicePath, sysDir() + "/dev/char/" + std::to_string(major(device)) + ":" +
                                                      std::to_string(minor(device)));
    }

    TempDir dir_;
    std::vector<std::unique_ptr<Pty>> ptys_;
    int usbCount_ = 0;
};

}  // namespace qv::test
