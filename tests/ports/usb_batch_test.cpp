// USB batches end to end against simulated chips, on the real clock: a chip's
// own USB port is closed by the tool, drops off the bus, comes back under
// another COM number, is found again and downloaded; then the next chip.
#include "port_table_fixture.h"

#include "app/headless_view.h"
#include "app/operator_window.h"
#include "app/ui_text.h"
#include "platform/message_loop.h"
#include "ports/device_change.h"
#include "ports/port_enumeration.h"
#include "sim/chip_sim.h"

#include <chrono>
#include <poll.h>
#include <functional>
#include <string>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class UsbBatch : public PortTableFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        PortTableFixture::SetUp();
        useChinese = false;
        window = std::make_unique<OperatorWindow>(loop, view);
        window->setProgramDirectory(root());
        window->downloadLog.openDownloadLog(root());
        window->config.downloadsGapTimeSecond = 0;
        imagePath = root() + "image.bin";
        std::string image(5000, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
        writeFile(imagePath, image);
    }
    void TearDown() override {
        follower.reset();
        if (sim) sim->stop();
        window.reset();
        PortTableFixture::TearDown();
    }

    void startSim(sim::ChipConfig chip) {
        sim::SimOptions options;
        options.programDir = root();
        options.firstCom = 3;
        sim = std::make_unique<sim::ChipSim>(options);
        sim->addChip(chip);
        sim->start();
    }

    // Runs the window thread on the real clock until `done` holds.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            int waitMs = 10;
            if (const auto next = loop.nextDeadlineMs()) {
                const auto now = steadyClock().nowMs();
                waitMs = *next <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(*next - now, 10));
            }
            pollfd fd{loop.wakeFd(), POLLIN, 0};
            poll(&fd, 1, waitMs);
            loop.dispatchDue();
        }
        return true;
    }

    std::string logText() {
        return readFile(root() + "log/download.log");
    }
    std::string simEvents() {
        std::string text = "chip events:\n";
        for (const std::string& line : sim->events(0)) text += line + "\n";
        return text;
    }
    SerialEx& record(int row) { return *window->registry.records.at(static_cast<std::size_t>(row)); }

    MessageLoop loop;
    HeadlessView view{&loop};
    std::unique_ptr<OperatorWindow> window;
    std::unique_ptr<DeviceChangeFollower> follower;
    std::unique_ptr<sim::ChipSim> sim;
    std::string imagePath;
};

sim::ChipConfig chipUsbPort() {
    sim::ChipConfig chip;
    chip.usb = sim::UsbIdentity::ChipPort;
    chip.resetComAfter = -1;  // back under another number each time
    chip.resetOfflineMs = 200;
    return chip;
}

TEST_P(UsbBatch, EachChipIsFoundAgainUnderItsNewNumberAndDownloaded) {
    const bool followDevices = GetParam();
    startSim(chipUsbPort());
    ASSERT_EQ(sim->portName(0), "COM3");
    listUsbSerialPorts(window->portList);
    window->buildChannelRows(2);
    for (int r = 0; r < 2; ++r) {
        window->rows.fillPortBox(r, window->portList);
        window->onPortSelected(r, 0);  // "USB"
    }
    if (followDevices) follower = std::make_unique<DeviceChangeFollower>(*window, false);
    window->imagePathText = imagePath;
    window->onStartStop();
    ASSERT_TRUE(window->downloading && window->usbMode) << logText();

    // The tool closes COM3; the chip drops off the bus and comes back under
    // another number, where it is found, opened and downloaded.
    ASSERT_TRUE(runUntil([&] { return window->successCount == 1; })) << logText() << simEvents();
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 1s));
    auto downloads = sim->downloads(0);
    EXPECT_EQ(downloads[0].outcome, sim::DownloadOutcome::Completed) << downloads[0].detail;
    EXPECT_NE(downloads[0].port, "COM3");
    EXPECT_NE(logText().find("串口[3]已经消失"), std::string::npos) << logText();
    EXPECT_EQ(record(0).timerPortNumber, std::stoi(downloads[0].port.substr(3)))
        << "opened for the first row with a choice and no open port";
    EXPECT_EQ(view.rows[0].status, uiText(12));

    // After the gap the tool closes the port again: the downloaded chip drops
    // off and the next one comes back under yet another number.
    ASSERT_TRUE(runUntil([&] { return window->successCount == 2; }, 15s)) << logText() << simEvents();
    ASSERT_TRUE(sim->waitForDownloads(0, 2, 1s));
    downloads = sim->downloads(0);
    EXPECT_EQ(downloads[1].outcome, sim::DownloadOutcome::Completed) << downloads[1].detail;
    EXPECT_NE(downloads[1].port, downloads[0].port);
    EXPECT_NE(downloads[1].csn, downloads[0].csn) << "the next chip";
    EXPECT_EQ(window->totalCount, 2) << "no chip was downloaded twice, none was left half done";

    // Stop: nothing goes on behind a window that shows Ready.
    window->onStartStop();
    for (int row : {0, 1}) {
        const int n = record(row).timerPortNumber;
        for (int base : {kSyncTimerBase, kReplyWatchdogTimerBase, kPortGoneTimerBase, kReenumerateTimerBase})
            EXPECT_FALSE(loop.isTimerRunning(base + n)) << "timer " << base + n;
    }
    const std::size_t count = sim->downloads(0).size();
    runUntil([] { return false; }, 1500ms);
    // Timers of numbers a channel ran under before, and a pending pause,
    // end by themselves without acting.
    EXPECT_FALSE(loop.nextDeadlineMs().has_value());
    EXPECT_EQ(sim->downloads(0).size(), count);
    EXPECT_FALSE(record(0).port.isOpen || record(1).port.isOpen);
    EXPECT_EQ(window->successCount, 2);
}

// A chip port gets the sync pattern once: a stray frame header in front of the
// identity must not cost the identity behind it.
TEST_P(UsbBatch, IdentityBehindAStrayHeaderIsTaken) {
    sim::ChipConfig chip = chipUsbPort();
    chip.faults.push_back(sim::parseFault("at=step1,garbage=AA:01:FF:FF"));
    startSim(chip);
    listUsbSerialPorts(window->portList);
    window->buildChannelRows(1);
    window->rows.fillPortBox(0, window->portList);
    window->onPortSelected(0, 0);  // "USB"
    if (GetParam()) follower = std::make_unique<DeviceChangeFollower>(*window, false);
    window->imagePathText = imagePath;
    window->onStartStop();
    ASSERT_TRUE(window->downloading) << logText();
    ASSERT_TRUE(runUntil([&] { return window->successCount == 1; })) << logText() << simEvents();
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 1s));
    const auto download = sim->downloads(0).front();
    EXPECT_EQ(download.outcome, sim::DownloadOutcome::Completed) << download.detail;
    EXPECT_EQ(download.identitiesSent, 1);
    window->onStartStop();
}

INSTANTIATE_TEST_SUITE_P(Notifications, UsbBatch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("FollowingDeviceChanges") : std::string("TimersAlone");
                         });

}  // namespace
}  // namespace qv::test
