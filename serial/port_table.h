#pragma once
// The port table: `<program directory>/ports/COM<n>` is a symbolic link to
// the device of port COM<n>. Only COM1 to COM999 are port names, so a COM
// number never collides with the timer id ranges or with a closed port's 0.
#include <string>

namespace qv {

constexpr int kMinPortNumber = 1;
constexpr int kMaxPortNumber = 999;

bool isValidPortNumber(int portNumber);

// "COM7" for 7.
std::string portName(int portNumber);
// 7 for "COM7", and for "com7" or "Com7": names are matched without regard
// to case. 0 for anything that is not COM1..COM999 written plainly (no sign,
// no leading zero, no trailing text).
int parsePortName(const std::string& name);

// The name of the entry of the table in `portsDir` (ending in '/') that
// stands for COM<n>: "COM<n>" itself when it is there, else an entry that
// spells it in another case ("com7"); empty when there is none. Dangling
// links count as entries.
std::string portEntryName(const std::string& portsDir, int portNumber);

// "<programDirectory()>ports/" and "<programDirectory()>ports/COM<n>".
std::string portTableDirectory();
std::string portLinkPath(int portNumber);

// The device that the table's entry for COM<n> (in any case) links to, as an
// absolute path with every link resolved; empty when the number is out of
// range, the link is missing or dangling, or its target is not a character
// device.
std::string portDevicePath(int portNumber);

}  // namespace qv
