#pragma once
// The chips' side of the port table: pseudo-terminals, and the `ports/COM<n>`
// links and `COM<n>.usb` files that name them.
#include <string>

namespace qv::sim {

// A pseudo-terminal whose slave side is raw (no echo, no line editing, no
// character translation), so bytes pass unchanged both ways.
struct Pty {
    int master = -1;        // non-blocking, close-on-exec
    std::string slavePath;  // "/dev/pts/N"
};
// Throws std::runtime_error with the reason.
Pty openPty();
void closePty(Pty& pty);

class SimPortTable {
public:
    // Creates `<programDir>/ports/` when missing. Throws std::runtime_error.
    explicit SimPortTable(const std::string& programDir);

    const std::string& directory() const { return directory_; }
    // A number is free when nothing is there or the link leads nowhere.
    bool isFree(int com) const;
    // Writes COM<n>.usb (unless usbId is empty; a stale one is removed then),
    // then the link; both replace what was there. Throws std::runtime_error.
    void publish(int com, const std::string& device, const std::string& usbId);
    // Points an existing link at another device.
    void relink(int com, const std::string& device);
    // Removes the link, then the .usb file.
    void unpublish(int com);

private:
    std::string path(int com) const;
    std::string directory_;
};

}  // namespace qv::sim
