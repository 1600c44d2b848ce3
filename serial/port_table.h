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
// 7 for "COM7"; 0 for anything that is not COM1..COM999 written plainly
// (no sign, no leading zero, no trailing text).
int parsePortName(const std::string& name);

// "<programDirectory()>ports/" and "<programDirectory()>ports/COM<n>".
std::string portTableDirectory();
std::string portLinkPath(int portNumber);

// The device that ports/COM<n> links to, as an absolute path with every
// link resolved; empty when the number is out of range, the link is missing
// or dangling, or its target is not a character device.
std::string portDevicePath(int portNumber);

}  // namespace qv
