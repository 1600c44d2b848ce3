#include "app/qt/window_mode.h"

#include "app/operator_window.h"
#include "app/qt/loop_driver.h"
#include "app/qt/operator_dialog.h"
#include "platform/message_loop.h"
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
    loop.setMessageHandler({});
    releaseQueuedChunks(loop);
}

int runWindowMode(int argc, char** argv) {
    QApplication application(argc, argv);
    MessageLoop loop;
    OperatorDialog dialog;
    OperatorWindow window(loop, dialog);
    dialog.attach(&window);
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
