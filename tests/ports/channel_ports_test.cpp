#include "window_fixture.h"

#include "config/extra_files.h"
#include "engine/channel_session.h"
#include "support/chip_frames.h"
#include "support/image_files.h"

#include <stdexcept>

namespace qv {

class DownloadBatchProbe {
public:
    static SerialEx& record(DownloadBatch& batch, int row) {
        return *batch.registry.records.at(static_cast<std::size_t>(row));
    }
};

}  // namespace qv

namespace qv::test {
namespace {

using ChannelPorts = WindowFixture;

TEST_F(ChannelPorts, ChoicesGiveComNumbers) {
    publish("COM3", kChip);
    publish("COM4", kChip);
    window->buildChannelRows(2);
    ASSERT_TRUE(window->ports.openChannelPort(3, 0));

    EXPECT_EQ(window->ports.portFromChoice("usb"), 4) << "a chip port no record has open";
    EXPECT_TRUE(logHas("USB port found: COM4")) << logText();
    EXPECT_EQ(window->ports.portFromChoice("USB"), 4);
    EXPECT_EQ(window->ports.portFromChoice("COM12"), 12);
    EXPECT_EQ(window->ports.portFromChoice("com7"), 7);

    ASSERT_TRUE(window->ports.openChannelPort(4, 1));
    try {
        window->ports.portFromChoice("USB");
        ADD_FAILURE() << "no free chip port, yet no exception";
    } catch (const std::exception& failure) {
        EXPECT_EQ(std::string(failure.what()), uiText(17));
    }
}

TEST_F(ChannelPorts, APortOpenForOneChannelDoesNotOpenForAnother) {
    publish("COM3", kChip);
    window->buildChannelRows(2);
    ASSERT_TRUE(window->ports.openChannelPort(3, 0));
    EXPECT_FALSE(window->ports.openChannelPort(3, 1));
    EXPECT_FALSE(record(1).port.isOpen);

    // Once the first channel lets it go, the other may take it.
    window->batch.closePorts();
    EXPECT_TRUE(window->ports.openChannelPort(3, 1));
}

// A row on a port that does not exist: in a command-line run its channel
// ends; from the window only the row says so and the batch goes on.
TEST_F(ChannelPorts, APortThatDoesNotOpen) {
    for (const bool commandLine : {true, false}) {
        SCOPED_TRACE(commandLine ? "command line" : "window");
        publish("COM3", kUart);
        window.reset();
        window = std::make_unique<OperatorWindow>(loop, view);
        window->setProgramDirectory(root());
        window->downloadLog.openDownloadLog(root());
        window->setRunMode({.commandLine = commandLine});
        buildRows({"COM3", "COM9"}, {"COM3", "COM9"});
        start();

        EXPECT_TRUE(
            logHas("[串口9]打开失败!请检查：1、串口号是否正确；2、该串口号是否被其他程序占用；3、设备连接是否正常!"))
            << logText();
        EXPECT_EQ(logHas("com[9]download fail:打开失败!"), commandLine) << logText();
        EXPECT_EQ(record(1).finished, commandLine);
        EXPECT_EQ(shownRow(1).status == "Failed: port did not open", !commandLine);
        EXPECT_TRUE(window->batch.downloading());
        EXPECT_TRUE(record(0).port.isOpen);
        EXPECT_FALSE(view.closed) << "one channel is still running";
        window->onStartStop();
        unpublish("COM3");
    }
}

// Stop in a USB batch: the channels' ports are closed while they wait for
// their chips, yet their timers must stop, or the next chip plugged in would
// be downloaded while the window shows Ready.
TEST_F(ChannelPorts, StopStopsAUsbBatch) {
    for (const bool chipAlreadyGone : {false, true}) {
        SCOPED_TRACE(chipAlreadyGone ? "looking for the chip again" : "waiting for the chip to go");
        publish("COM3", kChip);
        buildRows({"USB"}, {});
        start();
        ASSERT_TRUE(window->batch.usbMode());
        ASSERT_FALSE(record(0).port.isOpen) << "a USB channel begins by waiting for its chip to go";
        ASSERT_TRUE(loop.isTimerRunning(4003));
        if (chipAlreadyGone) {
            unpublish("COM3");
            loop.advanceBy(100);
            ASSERT_TRUE(loop.isTimerRunning(7003)) << logText();
        }

        window->onStartStop();
        EXPECT_TRUE(logHas("killtimers中的串口:[3]")) << logText();
        EXPECT_FALSE(loop.nextDeadlineMs().has_value()) << "a timer still runs";

        unpublish("COM3");
        Pty& next = publish("COM4", kChip);
        loop.advanceBy(3000);
        EXPECT_FALSE(record(0).port.isOpen);
        EXPECT_TRUE(next.readAvailable(20).empty());
        EXPECT_EQ(shownRow(0).status, uiText(10));
        unpublish("COM4");
    }
}

// Takes `session` through a key-only download up to the chip's key report:
// a second download of the chip is pending.
void leaveSecondDownloadPending(ChannelSession& session, const std::string& dir) {
    DownloadEngine engine;
    engine.imagePath = dir + "key.sigx";
    writeFile(engine.imagePath, signedFile(std::vector<std::uint8_t>(1500, 7)));
    ExtraFileList extras;
    std::mutex extraLock;
    const SessionContext context{3, engine, extras, extraLock, false, true};
    session.startSyncPhase();
    session.onSyncTick();
    session.onFrame(identityFrame({}), context);  // a Q8 chip in debug stage
    session.beginDownload();
    session.onFrame(chipFrame(0x02, {0}), context);
    session.onFrame(chipFrame(0x03, {0}), context);
    session.onFrame(chipFrame(0x04, {3}), context);  // the key is written
}

// A chip found again by the re-enumeration is opened for the first row with
// a choice and no open port, and its record is set up as at Start.
TEST_F(ChannelPorts, AReEnumeratedPortServesItsRowLikeOneOpenedAtStart) {
    publish("COM3", kChip);
    buildRows({"USB", "USB"}, {});
    start();
    // Left as no channel of this row would be: the opening must set it up.
    SerialEx& first = DownloadBatchProbe::record(window->batch, 0);
    first.channelIndex = 7;
    first.isUsb = false;
    leaveSecondDownloadPending(first.session, root());
    ASSERT_TRUE(first.session.secondDownloadPending());
    first.active = false;

    unpublish("COM3");
    loop.advanceBy(100);  // the port-gone watch sees it gone
    Pty& chip = publish("COM5", kChip);
    loop.advanceBy(500);  // the re-enumeration finds COM5

    ASSERT_TRUE(first.port.isOpen && first.port.portNumber == 5) << logText();
    EXPECT_EQ(first.channelIndex, 0);
    EXPECT_TRUE(first.isUsb);
    EXPECT_FALSE(first.session.secondDownloadPending());
    EXPECT_TRUE(first.active);
    EXPECT_EQ(first.timerPortNumber, 5);
    EXPECT_FALSE(loop.isTimerRunning(7003));

    loop.advanceBy(200);
    EXPECT_EQ(chip.readAvailable(), std::vector<std::uint8_t>(10, 0x99)) << "a chip USB port gets the pattern once";
    EXPECT_TRUE(logHas("cdc")) << logText();

    // Stop now kills the timers of the number the channel runs under now.
    window->onStartStop();
    EXPECT_TRUE(logHas("killtimers中的串口:[5]")) << logText();
}

// A chip port that has just come needs no reset: closing it to wait for it to
// go and come back would reset the chip, and its return would be one more
// arrival, for ever.
TEST_F(ChannelPorts, AChipArrivingDuringAUsbBatchIsSyncedAtOnce) {
    buildRows({"USB"}, {});
    start();
    ASSERT_TRUE(window->batch.downloading() && window->batch.usbMode());
    EXPECT_EQ(shownRow(0).status, uiText(19)) << "no chip at Start";

    Pty& chip = publish("COM5", kChip);
    deviceChange(DBT_DEVICEARRIVAL);
    ASSERT_TRUE(record(0).port.isOpen && record(0).port.portNumber == 5) << logText();
    EXPECT_TRUE(record(0).isUsb);
    EXPECT_FALSE(loop.isTimerRunning(4005));
    loop.advanceBy(100);
    EXPECT_EQ(chip.readAvailable(), std::vector<std::uint8_t>(10, 0x99));
    EXPECT_TRUE(record(0).port.isOpen);
}

// A command-line channel that has ended takes no further chip, whether a
// device arrives or the re-enumeration finds one.
TEST_F(ChannelPorts, AnEndedCommandLineChannelIsNotOpenedAgain) {
    window->setRunMode({.commandLine = true});
    publish("COM3", kUart);
    publish("COM4", kUart);
    window->ports.portList = {"COM3", "COM4"};
    window->buildChannelRows(2);
    window->ports.assignPortsInOrder(2, window->ports.portList);
    start();
    window->batch.endChannel(3, uiText(12), true);
    ASSERT_TRUE(record(0).finished);

    // Its board resets: the port goes and comes back under another name.
    unpublish("COM3");
    deviceChange(DBT_DEVICEREMOVECOMPLETE);
    publish("COM6", kUart);
    deviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ(window->rows.rowPortText(0), "COM6");
    EXPECT_FALSE(record(0).port.isOpen) << logText();
    EXPECT_TRUE(record(0).finished);
    EXPECT_TRUE(record(1).port.isOpen);

    // The other channel ends: the run ends by itself.
    window->batch.endChannel(4, uiText(12), true);
    EXPECT_TRUE(logHas("download end!"));
    EXPECT_TRUE(view.closed);
}

TEST_F(ChannelPorts, TheReEnumerationSkipsAnEndedCommandLineChannel) {
    window->setRunMode({.commandLine = true});
    publish("COM3", kChip);
    buildRows({"USB", "USB"}, {});
    start();
    ASSERT_TRUE(window->batch.usbMode());
    window->batch.markChannelEnded(0);  // its chip was downloaded and the channel ended

    unpublish("COM3");
    loop.advanceBy(100);
    publish("COM5", kChip);
    loop.advanceBy(500);
    EXPECT_FALSE(record(0).port.isOpen);
    EXPECT_TRUE(record(1).port.isOpen && record(1).port.portNumber == 5) << logText();
}

}  // namespace
}  // namespace qv::test
