#pragma once
// The service manager's notification protocol, spoken only when the
// process runs under one (NOTIFY_SOCKET is set): ready, a status line,
// watchdog pings and stopping. Without NOTIFY_SOCKET every call does
// nothing.
#include <cstdint>
#include <string>

namespace qv {

class ServiceNotifier {
public:
    // Reads NOTIFY_SOCKET and WATCHDOG_USEC (for this process) once.
    ServiceNotifier();

    bool enabled() const { return enabled_; }
    // Half the watchdog's time-out in milliseconds, the period pings are
    // sent at; 0 when the manager watches nothing.
    std::uint32_t watchdogPingMs() const { return pingMs_; }

    void ready() const;
    void status(const std::string& text) const;  // line ends become spaces
    void watchdog() const;
    void stopping() const;

private:
    bool enabled_ = false;
    std::uint32_t pingMs_ = 0;
};

}  // namespace qv
