// USB batches end to end against simulated chips, on the real clock: a chip's
// own USB port is closed by the tool, drops off the bus, comes back under
// another COM number, is found again and downloaded; then the next chip.
#include "port_table_fixture.h"
#include "real_clock_loop.h"

#include "app/operator_window.h"
#include "platform/message_loop.h"
#include "ports/device_change.h"
#include "ports/port_enumeration.h"
#include "sim/chip_sim.h"
#include "support/headless_view.h"
#include "text/ui_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <functional>
#include <string>
#include <thread>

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
        loop.dispatchDue();  // frees what the readers posted last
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
        return runLoopUntil(loop, done, limit);
    }

    std::string logText() { return readFile(root() + "log/download.log"); }
    std::string simEvents() {
        std::string text = "chip events:\n";
        for (const std::string& line : sim->events(0)) text += line + "\n";
        return text;
    }
    const SerialEx& record(int row) { return window->batch.channel(row); }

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
    listUsbSerialPorts(window->ports.portList);
    window->buildChannelRows(2);
    for (int r = 0; r < 2; ++r) {
        window->rows.fillPortBox(r, window->ports.portList);
        window->onPortSelected(r, 0);  // "USB"
    }
    if (followDevices) follower = std::make_unique<DeviceChangeFollower>(window->ports, window->loop, false);
    window->setImage(imagePath);
    window->onStartStop();
    ASSERT_TRUE(window->batch.downloading() && window->batch.usbMode()) << logText();

    // The tool closes COM3; the chip drops off the bus and comes back under
    // another number, where it is found, opened and downloaded.
    ASSERT_TRUE(runUntil([&] { return window->batch.successCount() == 1; })) << logText() << simEvents();
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 1s));
    auto downloads = sim->downloads(0);
    EXPECT_EQ(downloads[0].outcome, sim::DownloadOutcome::Completed) << downloads[0].detail;
    EXPECT_NE(downloads[0].port, "COM3");
    EXPECT_NE(logText().find("串口[3]已经消失"), std::string::npos) << logText();
    EXPECT_EQ(record(0).timerPortNumber, std::stoi(downloads[0].port.substr(3)))
        << "opened for the first row with a choice and no open port";
    EXPECT_EQ(view.rows[0].status, downloads[0].port + ": " + uiText(12)) << "the row shows its port of the moment";
    EXPECT_EQ(window->rows.rowPortText(0), "USB");

    // After the gap the tool closes the port again: the downloaded chip drops
    // off and the next one comes back under yet another number.
    ASSERT_TRUE(runUntil([&] { return window->batch.successCount() == 2; }, 15s)) << logText() << simEvents();
    ASSERT_TRUE(sim->waitForDownloads(0, 2, 1s));
    downloads = sim->downloads(0);
    EXPECT_EQ(downloads[1].outcome, sim::DownloadOutcome::Completed) << downloads[1].detail;
    EXPECT_NE(downloads[1].port, downloads[0].port);
    EXPECT_NE(downloads[1].csn, downloads[0].csn) << "the next chip";
    EXPECT_EQ(window->batch.totalCount(), 2) << "no chip was downloaded twice, none was left half done";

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
    EXPECT_EQ(window->batch.successCount(), 2);
}

// A chip port gets the sync pattern once: a stray frame header in front of the
// identity must not cost the identity behind it.
TEST_P(UsbBatch, IdentityBehindAStrayHeaderIsTaken) {
    sim::ChipConfig chip = chipUsbPort();
    chip.faults.push_back(sim::parseFault("at=step1,garbage=AA:01:FF:FF"));
    startSim(chip);
    listUsbSerialPorts(window->ports.portList);
    window->buildChannelRows(1);
    window->rows.fillPortBox(0, window->ports.portList);
    window->onPortSelected(0, 0);  // "USB"
    if (GetParam()) follower = std::make_unique<DeviceChangeFollower>(window->ports, window->loop, false);
    window->setImage(imagePath);
    window->onStartStop();
    ASSERT_TRUE(window->batch.downloading()) << logText();
    ASSERT_TRUE(runUntil([&] { return window->batch.successCount() == 1; })) << logText() << simEvents();
    ASSERT_TRUE(sim->waitForDownloads(0, 1, 1s));
    const auto download = sim->downloads(0).front();
    EXPECT_EQ(download.outcome, sim::DownloadOutcome::Completed) << download.detail;
    EXPECT_EQ(download.identitiesSent, 1);
    window->onStartStop();
}

// The window core driven as the window drives it, with chip ports (and
// adapters) in the simulator and device changes followed: the window thread
// never stalls. Every handler is timed as the loop calls it.
class UsbWindowBatch : public UsbBatch {
protected:
    // `adapters` USB-UART adapters with chips behind them take the lowest
    // numbers, then `chips` chip ports; a row choosing "USB" for each chip.
    void startBatch(int chips, int adapters = 0, const std::function<void(int, sim::ChipConfig&)>& adjust = {}) {
        sim::SimOptions options;
        options.programDir = root();
        options.firstCom = 3;
        sim = std::make_unique<sim::ChipSim>(options);
        for (int i = 0; i < adapters; ++i) {
            sim::ChipConfig adapter;
            adapter.usb = sim::UsbIdentity::UartAdapter;
            sim->addChip(adapter);
        }
        for (int i = 0; i < chips; ++i) {
            sim::ChipConfig chip = chipUsbPort();
            if (adjust) adjust(i, chip);
            sim->addChip(chip);
        }
        sim->start();
        listUsbSerialPorts(window->ports.portList);
        window->buildChannelRows(chips);
        for (int r = 0; r < chips; ++r) {
            window->rows.fillPortBox(r, window->ports.portList);
            window->onPortSelected(r, 0);  // "USB"
        }
        follower = std::make_unique<DeviceChangeFollower>(window->ports, window->loop, false);
        timeHandlers();
        window->setImage(imagePath);
        window->onStartStop();
        ASSERT_TRUE(window->batch.downloading() && window->batch.usbMode()) << logText();
    }
    // A handler's time is its wall time less the time its thread waited for a
    // CPU: a loaded test machine must not count, a handler that sleeps must.
    void timeHandlers() {
        loop.setMessageHandler([this](unsigned message, WParam wParam, LParam lParam) {
            const Mark begin = mark();
            window->onMessage(message, wParam, lParam);
            noteHandler(begin);
        });
        loop.setTimerHandler([this](int timerId) {
            const Mark begin = mark();
            window->onTimer(timerId);
            noteHandler(begin);
        });
    }
    struct Mark {
        std::chrono::steady_clock::time_point at;
        std::chrono::nanoseconds waited;
    };
    static Mark mark() {
        // The second field: nanoseconds spent on the run queue.
        unsigned long long running = 0, waited = 0;
        if (FILE* stat = std::fopen("/proc/thread-self/schedstat", "r")) {
            if (std::fscanf(stat, "%llu %llu", &running, &waited) != 2) waited = 0;
            std::fclose(stat);
        }
        return {std::chrono::steady_clock::now(), std::chrono::nanoseconds(waited)};
    }
    void noteHandler(const Mark& begin) {
        const Mark end = mark();
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>((end.at - begin.at) - (end.waited - begin.waited));
        longestHandler = std::max(longestHandler, took);
        handlerTime += took;
    }
    bool completed(int chip) const {
        const auto downloads = sim->downloads(chip);
        return std::any_of(downloads.begin(), downloads.end(),
                           [](const auto& d) { return d.outcome == sim::DownloadOutcome::Completed; });
    }
    void expectRowsKeepUsb() {
        for (int r = 0; r < window->rows.count(); ++r) {
            EXPECT_EQ(window->rows.rowPortText(r), "USB") << "row " << r;
            EXPECT_TRUE(window->rows.choosesUsb(r)) << "row " << r;
        }
    }
    // Stop, then Start again: a USB batch once more, with `downloads` more.
    void expectSecondStartDownloads(int downloads) {
        window->onStartStop();
        // Ready, or Stopped when Stop cut its chip's download.
        EXPECT_TRUE(view.rows[0].status == uiText(10) || view.rows[0].status == "Stopped") << view.rows[0].status;
        const int before = window->batch.successCount();
        window->onStartStop();
        ASSERT_TRUE(window->batch.downloading() && window->batch.usbMode()) << logText();
        EXPECT_TRUE(view.messageBoxes.empty()) << view.messageBoxes.front();
        EXPECT_TRUE(runUntil([&] { return window->batch.successCount() >= before + downloads; }, 20s)) << logText();
    }

    std::chrono::microseconds longestHandler{0};
    std::chrono::microseconds handlerTime{0};
};

// QV_USB_BATCH_SECONDS sets how long the batch runs (a throughput figure).
TEST_F(UsbWindowBatch, FourChipPortsKeepTheirRowsBusyAndTheWindowThreadFree) {
    startBatch(4);
    const char* seconds = std::getenv("QV_USB_BATCH_SECONDS");
    const int runSeconds = seconds != nullptr ? std::atoi(seconds) : 5;
    runUntil([] { return false; }, std::chrono::seconds(runSeconds));
    std::printf("USB batch, 4 chip ports, %d s: %d downloads; window thread busy %.1f s, longest handler %.1f ms\n",
                runSeconds, window->batch.successCount(), static_cast<double>(handlerTime.count()) / 1e6,
                static_cast<double>(longestHandler.count()) / 1000.0);
    for (int chip = 0; chip < 4; ++chip) EXPECT_TRUE(completed(chip)) << "chip " << chip << "\n" << logText();
    expectRowsKeepUsb();
    expectSecondStartDownloads(4);
    EXPECT_LT(longestHandler, 100ms);
}

// 24 chip ports reset at once and come back in a burst, every third refusing
// step 2, beside two adapters with chips behind them.
TEST_F(UsbWindowBatch, ABurstOfChipPortsBesideAdapters) {
    startBatch(24, 2, [](int i, sim::ChipConfig& chip) {
        if (i % 3 != 2) return;
        sim::Fault refuse;
        refuse.at = {sim::FaultStep::Step2, 0};
        refuse.status = 3;
        refuse.always = true;
        chip.faults.push_back(refuse);
    });
    const auto healthyDone = [&] {
        for (int i = 0; i < 24; ++i) {
            if (i % 3 != 2 && !completed(2 + i)) return false;
        }
        return true;
    };
    EXPECT_TRUE(runUntil(healthyDone, 30s)) << logText();
    std::printf("burst of 24 chip ports: longest handler %.1f ms\n",
                static_cast<double>(longestHandler.count()) / 1000.0);
    for (int adapter : {0, 1}) {
        for (const std::string& line : sim->events(adapter)) {
            EXPECT_EQ(line.find("host opened"), std::string::npos) << "adapter " << adapter;
        }
    }
    expectRowsKeepUsb();
    expectSecondStartDownloads(16);
    EXPECT_LT(longestHandler, 100ms);
}

// Two ports come one after the other before the window looks: the watcher
// reports two changes, the first event's listing takes both, and the second
// event ends at once instead of waiting for a change that has been handled.
TEST_F(UsbWindowBatch, AnEventWhoseChangeAnEarlierListingTookEndsAtOnce) {
    window->buildChannelRows(2);
    follower = std::make_unique<DeviceChangeFollower>(window->ports, window->loop, false);
    timeHandlers();
    publish("COM5", sim::kUartUsbId);
    std::this_thread::sleep_for(500ms);  // the watcher reports it
    publish("COM6", sim::kUartUsbId);
    std::this_thread::sleep_for(500ms);  // and this one on its own
    runUntil([] { return false; }, 300ms);

    EXPECT_EQ(window->rows.rowPortText(0), "COM5");
    EXPECT_EQ(window->rows.rowPortText(1), "COM6");
    const std::string log = logText();
    EXPECT_EQ(log.find("设备插入"), log.rfind("设备插入")) << "one event handled, the other ended at once\n" << log;
    EXPECT_FALSE(loop.isTimerRunning(kDeviceRelistTimer));
    EXPECT_LT(longestHandler, 100ms);
}

INSTANTIATE_TEST_SUITE_P(Notifications, UsbBatch, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("FollowingDeviceChanges") : std::string("TimersAlone");
});

}  // namespace
}  // namespace qv::test
