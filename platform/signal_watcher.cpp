/*
 * Turns four signals into loop messages: they are blocked, read from a signalfd by a thread of its
 * own, and each read posts one message; the destructor writes an eventfd to wake that thread,
 * joins it, then closes both descriptors.
 */
#include "platform/signal_watcher.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace qv {

SignalWatcher::SignalWatcher(MessageLoop& loop, unsigned endMessage, unsigned reopenLogsMessage) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
    // Blocking comes before signalfd and before the thread starts, so the new thread inherits the
    // mask and the signals wait in the descriptor instead of taking their default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Without both descriptors no thread starts, and the destructor only closes what did open.
    if (signalFd_ < 0 || stopFd_ < 0) return;
    thread_ = std::thread([this, &loop, endMessage, reopenLogsMessage] {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // A poll interrupted by a signal is retried; any other poll failure ends the thread.
        while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
            // The stop request is checked first, so a waiting signal cannot delay the destructor's
            // join.
            if (fds[1].revents) return;
            if (fds[0].revents) {
                signalfd_siginfo info;
                if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    const bool reopen = info.ssi_signo == static_cast<std::uint32_t>(SIGUSR1);
                    loop.post(reopen ? reopenLogsMessage : endMessage, static_cast<WParam>(info.ssi_signo));
                }
            }
        }
    });
}

SignalWatcher::~SignalWatcher() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
}

}  // namespace qv
