#pragma once
// SIGINT, SIGTERM and SIGHUP as a message to the window thread, with the
// signal's number as wParam; SIGUSR1 (a log rotator's "reopen your logs") as
// another. The signals are blocked in the thread that makes the watcher and
// in every thread it starts afterwards (make it before any other thread), and
// read from a signalfd by a thread of its own that posts the message for
// each: nothing runs inside a signal handler.
#include "platform/message_loop.h"

#include <thread>

namespace qv {

class SignalWatcher {
public:
    SignalWatcher(MessageLoop& loop, unsigned endMessage, unsigned reopenLogsMessage);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    int signalFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace qv
