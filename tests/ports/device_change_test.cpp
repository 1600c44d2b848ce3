/*
 * Tests how the operator window reacts to device arrival and removal messages: binding newly
 * listed ports to free rows, unbinding removed ones and keeping portList in step. Each test
 * publishes or unpublishes fake ports through WindowFixture, calls deviceChange with an event
 * code, then checks assignedPorts, the rows' items and selections, portList and the log. When a
 * listing shows no change, a relist timer keeps looking for a while before it gives up. During a
 * batch, an arrival also opens ports for chosen rows that have none.
 */
#include "window_fixture.h"

#include "image/text_helpers.h"

namespace qv::test {
namespace {

using DeviceChange = WindowFixture;

using Items = std::vector<std::string>;
using Assigned = std::vector<std::pair<std::string, int>>;

TEST_F(DeviceChange, ArrivalBindsTheLowestFreeChannelAndSelectsThePort) {
    publish("COM3", kUart);
    publish("COM4", kUart);
    window->ports.portList = {"COM3", "COM4"};
    buildRows({"COM3", "", "COM4"}, window->ports.portList);
    // Row 1 has no choice and no binding, so it is the lowest free channel.
    window->ports.assignedPorts = {{"COM3", 0}, {"COM4", 2}};

    publish("COM10", kChip);
    // COM10 is the only listed name that is missing from portList, so it is the one arrival.
    deviceChange(DBT_DEVICEARRIVAL);

    EXPECT_EQ(window->ports.assignedPorts, (Assigned{{"COM3", 0}, {"COM4", 2}, {"COM10", 1}}));
    EXPECT_EQ(shownRow(1).portItems, (Items{"USB", "COM3", "COM4", "COM10"}));
    // Selection 3 is COM10's index after "USB", COM3 and COM4, so the items follow COM number
    // order.
    EXPECT_EQ(shownRow(1).portSelection, 3);
    EXPECT_EQ(window->rows.rowPortText(1), "COM10");
    EXPECT_EQ(window->ports.portList, (PortNameSet{"COM10", "COM3", "COM4"}));
    // The logged value is the same 3 as the selection above.
    EXPECT_TRUE(logHas("新分配的通道需要设置的值为:3")) << logText();
    EXPECT_TRUE(logHas("未处于正在下载")) << logText();
    // No relist timer runs because the first listing already showed the difference.
    EXPECT_FALSE(loop.isTimerRunning(kDeviceRelistTimer)) << "the change showed at the first listing";

    // Removing it frees channel 1 and clears its row; the next device takes it.
    unpublish("COM10");
    deviceChange(DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(window->ports.assignedPorts, (Assigned{{"COM3", 0}, {"COM4", 2}}));
    EXPECT_FALSE(window->rows.hasSelection(1));
    EXPECT_TRUE(window->rows.hasSelection(0) && window->rows.hasSelection(2));
    EXPECT_EQ(window->ports.portList, (PortNameSet{"COM3", "COM4"}));
    // The log names index 1, the row COM10 was bound to.
    EXPECT_TRUE(logHas("当前com:[COM10]对应的通道索引为[1]")) << logText();

    publish("COM11", kChip);
    deviceChange(DBT_DEVICEARRIVAL);
    // The freed channel 1 is again the lowest free one, so COM11 takes it.
    EXPECT_EQ(window->ports.assignedPorts.back(), std::make_pair(std::string("COM11"), 1));
    EXPECT_EQ(window->rows.rowPortText(1), "COM11");
}

TEST_F(DeviceChange, WithEveryChannelBoundANewDeviceIsOnlyLogged) {
    publish("COM3", kUart);
    publish("COM4", kUart);
    window->ports.portList = {"COM3", "COM4"};
    buildRows({"COM3", "COM4"}, window->ports.portList);
    window->ports.assignedPorts = {{"COM3", 0}, {"COM4", 1}};

    publish("COM5", kChip);
    deviceChange(DBT_DEVICEARRIVAL);

    EXPECT_EQ(window->ports.assignedPorts.size(), 2u);
    // With no row to take it, COM5 is not added to portList either.
    EXPECT_EQ(window->ports.portList, (PortNameSet{"COM3", "COM4"}));
    EXPECT_EQ(window->rows.rowPortText(0), "COM3");
    EXPECT_EQ(window->rows.rowPortText(1), "COM4");
    EXPECT_TRUE(logHas("已经绑定了【2】个设备了")) << logText();
}

TEST_F(DeviceChange, RemovalTouchesOnlyTheRowShowingThePort) {
    publish("COM3", kUart);
    // COM7 is in portList but not present, so the removal event finds it gone.
    window->ports.portList = {"COM3", "COM7"};  // COM7 is shown by no row
    buildRows({"USB", "COM3"}, window->ports.portList);

    deviceChange(DBT_DEVICEREMOVECOMPLETE);

    // No row shows COM7, so the logged index is -1 and no row changes.
    EXPECT_TRUE(logHas("当前com:[COM7]对应的通道索引为[-1]")) << logText();
    EXPECT_EQ(window->rows.rowPortText(0), "USB");
    EXPECT_EQ(window->rows.rowPortText(1), "COM3");
    EXPECT_EQ(window->ports.portList, (PortNameSet{"COM3"}));
}

// In command-line mode portList holds the -port names: "USB" is among them but
// never among the ports present, and must not count as removed.
TEST_F(DeviceChange, AUsbChoiceIsNeverRemoved) {
    // Both spellings are tried, and the window is rebuilt on each pass so no state carries over.
    for (const char* usb : {"USB", "usb"}) {
        SCOPED_TRACE(usb);
        publish("COM3", kChip);
        window.reset();
        window = std::make_unique<OperatorWindow>(loop, view);
        window->setRunMode({.commandLine = true});
        window->ports.portList = {usb, "COM3"};
        window->buildChannelRows(2);
        window->ports.assignPortsInOrder(2, window->ports.portList);  // row 0 COM3, row 1 USB
        ASSERT_TRUE(equalsNoCase(window->rows.rowPortText(1), "USB"));
        EXPECT_EQ(window->ports.assignedPorts, (Assigned{{"COM3", 0}})) << "a row choosing USB is bound to no port";

        unpublish("COM3");
        deviceChange(DBT_DEVICEREMOVECOMPLETE);
        // COM3's removal clears row 0, while row 1 keeps its USB choice and portList keeps only
        // the USB name.
        EXPECT_FALSE(window->rows.hasSelection(0));
        EXPECT_TRUE(window->rows.hasSelection(1)) << logText();
        EXPECT_TRUE(equalsNoCase(window->rows.rowPortText(1), "USB"));
        EXPECT_TRUE(window->ports.assignedPorts.empty());
        EXPECT_EQ(window->ports.portList, PortNameSet{usb});
    }
}

TEST_F(DeviceChange, AssigningInListOrderRecordsTheRows) {
    const PortNameSet ports{"COM10", "COM3", "COM4"};
    window->buildChannelRows(4);
    // Ports go to rows in COM number order (COM3, COM4, COM10 to rows 0–2), and row 3 is left
    // without a selection because there are only three.
    window->ports.assignPortsInOrder(4, ports);
    EXPECT_EQ(window->ports.assignedPorts, (Assigned{{"COM3", 0}, {"COM4", 1}, {"COM10", 2}}));
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(shownRow(r).portItems, (Items{"USB", "COM3", "COM4", "COM10"}));
        // Selection r + 1, because index 0 is "USB".
        EXPECT_EQ(shownRow(r).portSelection, r + 1);
    }
    EXPECT_FALSE(window->rows.hasSelection(3));

    // So an arrival goes to the one row without a port.
    for (const std::string& name : ports) publish(name, kUart);
    publish("COM5", kChip);
    window->ports.portList = ports;
    deviceChange(DBT_DEVICEARRIVAL);
    // COM5 is the only new name, and row 3 is the only unbound row.
    EXPECT_EQ(window->ports.assignedPorts.back(), std::make_pair(std::string("COM5"), 3));
}

TEST_F(DeviceChange, AChangeThatDoesNotShowIsLookedForByTimerForTwoSeconds) {
    publish("COM3", kUart);
    window->ports.portList = {"COM3"};
    buildRows({"COM3", ""}, window->ports.portList);

    // Both event kinds are checked against a listing that shows no change.
    for (WParam event : {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}) {
        SCOPED_TRACE(event);
        const int listings = logCount("当前设备数量");
        const std::uint64_t begin = clock.nowMs();
        deviceChange(event);  // nothing came, nothing went
        // The clock has not moved, so the repeated looking runs from the timer and not from inside
        // the handler.
        EXPECT_EQ(clock.nowMs(), begin) << "the handler returns at once";
        EXPECT_TRUE(loop.isTimerRunning(kDeviceRelistTimer));
        loop.advanceBy(2000);
        EXPECT_FALSE(loop.isTimerRunning(kDeviceRelistTimer));
        // 11 listings: one at the event, then 2000 / 200 = 10 more from the timer.
        EXPECT_EQ(logCount("当前设备数量") - listings, 11) << "once at once, then every 200 ms";
        // The log is not cleared between passes, so the count is cumulative: each pass that gives
        // up adds one.
        EXPECT_EQ(logCount("放弃"), event == DBT_DEVICEARRIVAL ? 1 : 2) << logText();
        EXPECT_EQ(window->ports.portList, PortNameSet{"COM3"});
        EXPECT_TRUE(window->rows.hasSelection(0));
        EXPECT_FALSE(window->rows.hasSelection(1));
    }
}

TEST_F(DeviceChange, APortThatShowsLateIsTakenAtTheNextLook) {
    window->ports.portList = {};
    buildRows({""}, {});
    // The arrival finds nothing and starts the relist timer.
    deviceChange(DBT_DEVICEARRIVAL);
    loop.advanceBy(500);
    publish("COM6", kChip);
    // Nothing is found at the 500 ms look; COM6 is published afterwards, so the 600 ms look binds
    // it, stops the timer and never gives up.
    loop.advanceBy(100);  // the look at 600 ms finds it
    EXPECT_EQ(window->rows.rowPortText(0), "COM6");
    EXPECT_EQ(window->ports.portList, PortNameSet{"COM6"});
    EXPECT_FALSE(loop.isTimerRunning(kDeviceRelistTimer));
    EXPECT_FALSE(logHas("放弃"));
}

// One port went and another came before the window looked: the first event
// handles both halves, so neither is lost and nothing waits.
TEST_F(DeviceChange, APortReplacedByAnotherIsUnboundAndTheNewOneBound) {
    publish("COM3", kChip);
    window->ports.portList = {"COM3"};
    buildRows({"COM3", ""}, window->ports.portList);
    window->ports.assignedPorts = {{"COM3", 0}};
    unpublish("COM3");
    publish("COM5", kChip);

    // The event is a removal, yet the listing also shows COM5 as new, so COM5 takes the freed row
    // 0 in the same handling.
    deviceChange(DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(window->ports.assignedPorts, (Assigned{{"COM5", 0}}));
    EXPECT_EQ(window->rows.rowPortText(0), "COM5");
    EXPECT_FALSE(window->rows.hasSelection(1));
    EXPECT_EQ(window->ports.portList, PortNameSet{"COM5"});
    EXPECT_FALSE(loop.isTimerRunning(kDeviceRelistTimer));
}

// A row that chose "USB" keeps it, batch or not: ports that come go to rows
// without a choice.
TEST_F(DeviceChange, ArrivalsNeverOverwriteAUsbChoice) {
    window->ports.portList = {};
    // Rows 0 and 2 choose USB, so only row 1 is free, and of the two arrivals only one can be
    // bound.
    buildRows({"USB", "", "USB"}, {});
    publish("COM3", kChip);
    publish("COM4", kUart);
    deviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ(window->rows.rowPortText(0), "USB");
    EXPECT_EQ(window->rows.rowPortText(1), "COM3");
    EXPECT_EQ(window->rows.rowPortText(2), "USB");
    EXPECT_EQ(window->ports.assignedPorts, (Assigned{{"COM3", 1}}));
}

// During a USB batch only a chip port is taken, by a row waiting for a chip,
// and it gets the sync pattern at once; an adapter that comes is neither
// bound, opened nor written to, and the rows keep showing "USB".
TEST_F(DeviceChange, DuringAUsbBatchOnlyChipPortsAreTakenByRowsWaitingForAChip) {
    publish("COM3", kChip);
    // portList is filled from the real listing, so COM3 counts as already present, not as an
    // arrival.
    listUsbSerialPorts(window->ports.portList);
    buildRows({"USB", "USB"}, window->ports.portList);
    start();
    ASSERT_TRUE(window->batch.downloading() && window->batch.usbMode()) << logText();
    EXPECT_FALSE(record(0).port.isOpen) << "closed for the chip to reset";
    // The port-gone timer is keyed by COM3's number while row 0 waits for its chip to go.
    EXPECT_TRUE(loop.isTimerRunning(kPortGoneTimerBase + 3));
    EXPECT_EQ(shownRow(1).status, "COM port not found") << "row 1 has no chip yet";

    Pty& adapter = publish("COM4", kUart);
    Pty& chip = publish("COM5", kChip);
    // The adapter and the chip arrive in one event.
    deviceChange(DBT_DEVICEARRIVAL);

    ASSERT_TRUE(record(0).port.isOpen) << logText();
    EXPECT_EQ(record(0).port.portNumber, 5);
    EXPECT_FALSE(loop.isTimerRunning(kPortGoneTimerBase + 3)) << "row 0 waits no more";
    // Row 0 now runs under COM5: the port-gone timer for 3 stops and a sync timer keyed by 5
    // starts.
    EXPECT_TRUE(loop.isTimerRunning(kSyncTimerBase + 5));
    EXPECT_FALSE(record(1).port.isOpen) << "COM4 is no chip port";
    EXPECT_TRUE(logHas("[COM4]不是芯片的USB端口")) << logText();
    // No binding is recorded for either port during the USB batch.
    EXPECT_TRUE(window->ports.assignedPorts.empty());
    // COM4 enters portList even though no row takes it.
    EXPECT_EQ(window->ports.portList, (PortNameSet{"COM3", "COM4", "COM5"}));
    loop.advanceBy(50);
    // 50 ms later the chip has its 10-byte pattern and the adapter has received nothing.
    EXPECT_EQ(chip.readAvailable().size(), 10u) << "the sync pattern, once";
    EXPECT_TRUE(adapter.readAvailable().empty());
    for (int r : {0, 1}) {
        EXPECT_EQ(window->rows.rowPortText(r), "USB");
        EXPECT_TRUE(window->rows.choosesUsb(r));
    }

    // Stop and Start again: still a USB batch, on the rows' "USB".
    window->onStartStop();
    EXPECT_EQ(shownRow(0).status, "Ready");
    start();
    EXPECT_TRUE(window->batch.downloading() && window->batch.usbMode()) << logText();
    // COM3 was never unpublished, so at the new Start row 0 takes COM3 and row 1 takes COM5.
    EXPECT_EQ(record(0).timerPortNumber, 3);
    EXPECT_EQ(record(1).timerPortNumber, 5) << "each row a chip of its own";
}

TEST_F(DeviceChange, OtherEventsDoNothing) {
    window->ports.portList = {"COM3"};
    buildRows({"COM3"}, window->ports.portList);
    deviceChange(0x0007);  // a device-node change, for example
    EXPECT_FALSE(loop.isTimerRunning(kDeviceRelistTimer));
    // No log line with that text is written for an unhandled event.
    EXPECT_FALSE(logHas("设备"));
}

TEST_F(DeviceChange, AnArrivalDuringABatchOpensEveryChosenRowWithoutAnOpenPort) {
    publish("COM3", kUart);
    // The link points at a path that does not exist, so COM5 is in portList but cannot open at
    // Start.
    link("COM5", root() + "not-yet");  // chosen, but its device is away at Start
    window->ports.portList = {"COM3", "COM5"};
    window->buildChannelRows(3);
    window->ports.assignPortsInOrder(3, window->ports.portList);
    start();
    ASSERT_TRUE(window->batch.downloading()) << logText();
    ASSERT_TRUE(record(0).port.isOpen);
    ASSERT_FALSE(record(1).port.isOpen);
    // Row 1's failed open shows on the row while the batch keeps downloading.
    EXPECT_EQ(shownRow(1).status, "Failed: port did not open");

    // COM5's device comes back quietly; then COM10 arrives.
    unpublish("COM5");
    publish("COM5", kUart);
    publish("COM10", kUart);
    // A single arrival binds COM10 to row 2, and it also reopens COM5 because row 1 is chosen and
    // has no open port.
    deviceChange(DBT_DEVICEARRIVAL);

    EXPECT_TRUE(logHas("处于正在下载")) << logText();
    EXPECT_EQ(window->rows.rowPortText(2), "COM10");
    EXPECT_TRUE(record(0).port.isOpen && record(0).port.portNumber == 3);
    EXPECT_TRUE(record(1).port.isOpen && record(1).port.portNumber == 5) << "not only the newly bound row";
    EXPECT_TRUE(record(2).port.isOpen && record(2).port.portNumber == 10);
    // The newly opened record is given its row as channel index.
    EXPECT_EQ(record(2).channelIndex, 2);
    EXPECT_TRUE(loop.isTimerRunning(10)) << "its sync phase has begun";
}

}  // namespace
}  // namespace qv::test
