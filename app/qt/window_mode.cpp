#include "app/qt/window_mode.h"

#include "app/operator_window.h"
#include "app/qt/loop_driver.h"
#include "app/qt/operator_dialog.h"
#include "platform/message_loop.h"
#include "platform/signal_watcher.h"
#include "platform/window_messages.h"
#include "ports/device_change.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace qv {

namespace {

constexpr int kExitNoDisplay = 2;

void sayNoDisplay() {
    std::fputs(
        "quorvel_batch_download_tool: the window needs a display and none is available; "
        "run an unattended batch with -port <COMn|USB>... -f <image> (-h shows the options)\n",
        stderr);
}

// Whether a platform for the window has been named: an X or Wayland display,
// or a Qt platform chosen outright (offscreen, for example).
bool displayNamed() {
    for (const char* variable : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// While the application is made, a display that cannot be reached ends the
// program with the same line instead of Qt's abort.
void onQtMessageAtStart(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) {
        sayNoDisplay();
        std::_Exit(kExitNoDisplay);
    }
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

int runWindowMode(int argc, char** argv) {
    if (!displayNamed()) {
        sayNoDisplay();
        return kExitNoDisplay;
    }
    MessageLoop loop;
    // Before Qt starts any thread, so that none of them takes the signals.
    SignalWatcher endSignals(loop, WM_INTERRUPT, WM_REOPEN_LOGS);
    const QtMessageHandler previous = qInstallMessageHandler(onQtMessageAtStart);
    QApplication application(argc, argv);
    qInstallMessageHandler(previous);
    OperatorDialog dialog;
    OperatorWindow window(loop, dialog);
    dialog.attach(&window);
    loop.setMessageHandler([&window](unsigned message, WParam wParam, LParam lParam) {
        window.onMessage(message, wParam, lParam);
        if (message == WM_INTERRUPT) {
            // Saved and closed; a message box still open (the handler that
            // opened it waits in its own event loop) must not hold the end.
            QCoreApplication::exit(0);
        }
    });
    QtLoopDriver driver(loop);
    QObject::connect(&driver, &QtLoopDriver::quitRequested, &dialog, [&dialog] { dialog.closeWindow(); });
    // Ports coming and going are bound to the rows while the window is open.
    DeviceChangeFollower deviceChanges(window.ports, loop);

    window.initWindowMode();
    if (!dialog.windowClosed()) {
        dialog.exec();
    }
    window.closePortsAndDropMessages();
    return 0;
}

}  // namespace qv
