#include "app/qt/window_mode.h"

#include "app/operator_window.h"
#include "app/qt/loop_driver.h"
#include "app/qt/operator_dialog.h"
#include "platform/message_loop.h"
#include "platform/signal_watcher.h"
#include "ports/device_change.h"
#include "platform/window_messages.h"
#include "serial/received_chunk.h"

#include <QApplication>

namespace qv {

void closePortsAndDropMessages(OperatorWindow& window, MessageLoop& loop) {
    for (const auto& record : window.registry.records) {
        record->port.close();
    }
    loop.setTimerHandler({});
    loop.setMessageHandler([](unsigned message, WParam, LParam lParam) {
        if (message == WM_SERIAL_DATA) {
            takeReceivedChunk(lParam);
        }
    });
    loop.dispatchDue();
}

int runWindowMode(int argc, char** argv) {
    MessageLoop loop;
    // Before Qt starts any thread, so that none of them takes the signals.
    SignalWatcher endSignals(loop, WM_INTERRUPT);
    QApplication application(argc, argv);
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
    DeviceChangeFollower deviceChanges(window);

    window.initWindowMode();
    if (!dialog.windowClosed()) {
        dialog.exec();
    }
    closePortsAndDropMessages(window, loop);
    return 0;
}

}  // namespace qv
