#pragma once
// A channel's serial port: device, settings, receive ring and reader thread.
// (Skeleton; the serial transport fills it in.)
#include <cstdint>
#include <memory>

namespace qv {

class MessageLoop;

constexpr int kRingSize = 655'500;

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool open(int portNumber, int baudRate, MessageLoop* ownerWindow);
    bool close();

    std::uint8_t* ring = nullptr;
    int writeIndex = 0;
    int readIndex = 0;
    int portNumber = 0;
    bool isOpen = false;
};

}  // namespace qv
