#pragma once
// Drives the window thread's MessageLoop from the Qt event loop: its wake-up
// descriptor is watched for posted messages, and one single-shot timer is
// re-armed for the earliest timer deadline after every dispatch.
#include <QObject>

class QSocketNotifier;
class QTimer;

namespace qv {

class MessageLoop;

class QtLoopDriver : public QObject {
    Q_OBJECT
public:
    explicit QtLoopDriver(MessageLoop& loop, QObject* parent = nullptr);
    ~QtLoopDriver() override;

    // Delivers what is due now and re-arms the timer. Safe to call from a
    // nested event loop (a modal box opened by a handler).
    void dispatch();

signals:
    // The loop was asked to quit (closing the window in a run without Qt's
    // own close, for example).
    void quitRequested(int exitCode);

private:
    void rearm();

    MessageLoop& loop_;
    QSocketNotifier* notifier_;
    QTimer* timer_;
    bool quitSignalled_ = false;
};

}  // namespace qv
