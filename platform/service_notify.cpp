/*
 * Speaks the service manager's notification protocol through sd_notify: the constructor checks
 * NOTIFY_SOCKET once and works out the watchdog ping period, and each later call sends nothing
 * unless that check found a socket.
 */
#include "platform/service_notify.h"

#include <algorithm>
#include <cstdlib>
#include <systemd/sd-daemon.h>

namespace qv {

ServiceNotifier::ServiceNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    enabled_ = socket != nullptr && *socket != '\0';
    std::uint64_t usec = 0;
    // Only a watchdog meant for this process (WATCHDOG_PID, when set).
    if (enabled_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // usec / 2000 is half the time-out in milliseconds, so a 30 000 000 µs watchdog pings
        // every 15 000 ms; a time-out under 2 ms is raised to 1 ms, never 0.
        pingMs_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(usec / 2000, 1, UINT32_MAX));
    }
}

void ServiceNotifier::ready() const {
    if (enabled_) sd_notify(0, "READY=1");
}

void ServiceNotifier::status(const std::string& text) const {
    if (!enabled_) return;
    std::string line = "STATUS=" + text;
    // A newline would end the STATUS= assignment and start another line of the message.
    std::replace(line.begin(), line.end(), '\n', ' ');
    sd_notify(0, line.c_str());
}

void ServiceNotifier::watchdog() const {
    if (enabled_) sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::stopping() const {
    if (enabled_) sd_notify(0, "STOPPING=1");
}

}  // namespace qv
