#include "app/qt/loop_driver.h"

#include "log/download_log.h"
#include "platform/message_loop.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

namespace qv {

QtLoopDriver::QtLoopDriver(MessageLoop& loop, QObject* parent)
    : QObject(parent),
      loop_(loop),
      notifier_(new QSocketNotifier(static_cast<qintptr>(loop.wakeFd()), QSocketNotifier::Read, this)),
      timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    // Channel timers tick every 10 ms: a coarse timer would stretch them.
    timer_->setTimerType(Qt::PreciseTimer);
    connect(notifier_, &QSocketNotifier::activated, this, &QtLoopDriver::dispatch);
    connect(timer_, &QTimer::timeout, this, &QtLoopDriver::dispatch);
    // Whatever was posted or armed before the Qt loop runs.
    QTimer::singleShot(0, this, &QtLoopDriver::dispatch);
}

QtLoopDriver::~QtLoopDriver() = default;

void QtLoopDriver::dispatch() {
    if (!loop_.quitRequested()) {
        try {
            loop_.dispatchDue();
        } catch (const std::exception& e) {
            // Handlers catch their own failures; one that escapes must not
            // unwind through Qt, and the window goes on.
            logRaw("unhandled error on the window thread: %s\n", e.what());
        }
    }
    if (loop_.quitRequested()) {
        timer_->stop();
        notifier_->setEnabled(false);
        if (!quitSignalled_) {
            quitSignalled_ = true;
            emit quitRequested(loop_.exitCode());
        }
        return;
    }
    rearm();
}

void QtLoopDriver::rearm() {
    const auto deadline = loop_.nextDeadlineMs();
    if (!deadline) {
        timer_->stop();
        return;
    }
    const std::uint64_t now = loop_.clock().nowMs();
    const std::uint64_t wait = *deadline > now ? *deadline - now : 0;
    timer_->start(static_cast<int>(std::min<std::uint64_t>(wait, std::numeric_limits<int>::max())));
}

}  // namespace qv
