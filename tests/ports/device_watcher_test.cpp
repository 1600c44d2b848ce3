/*
 * Tests DeviceWatcher, which reports arrivals and removals of USB serial ports in the ports
 * directory through a callback called from another thread. EventSink turns that callback into a
 * queue that a test can wait on with a timeout. The fixture starts each watcher with a one-minute
 * rescan, so link changes must be seen without the periodic look unless a shorter period is given.
 * The last test posts to a MessageLoop instead and checks that destroying the watcher returns
 * promptly.
 */
#include "port_table_fixture.h"

#include "platform/window_messages.h"
#include "ports/device_watcher.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Collects the watcher's notifications across threads.
class EventSink {
public:
    DeviceWatcher::Notify notify() {
        return [this](WParam event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            // The lock guards the deque shared with the watcher thread; notify_all wakes a waiting
            // next().
            changed_.notify_all();
        };
    }
    // The next event, or 0 when none comes in time.
    WParam next(std::chrono::milliseconds within = 3s) {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups, and an event queued before the wait is returned
        // at once.
        if (!changed_.wait_for(lock, within, [&] { return !events_.empty(); })) return 0;
        const WParam event = events_.front();
        events_.pop_front();
        return event;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WParam> events_;
};

class DeviceWatcherTest : public PortTableFixture {
protected:
    std::unique_ptr<DeviceWatcher> start(int rescanMs = 60'000) {
        return std::make_unique<DeviceWatcher>(sink.notify(), DeviceWatcher::Options{portsDir(), true, rescanMs});
    }
    void publishChip(const std::string& name, const Pty& pty) {
        // The ids are written before the link, so the port already has them when the link appears.
        writeUsbFile(name, "7c5a:6001");
        link(name, pty.path());
    }
    EventSink sink;
};

TEST_F(DeviceWatcherTest, LinksAppearingAndDisappearingAreReportedAtOnce) {
    Pty& pty = newPty();
    auto watcher = start();  // no periodic look within the test: inotify must do it

    publishChip("COM5", pty);
    EXPECT_EQ(sink.next(), DBT_DEVICEARRIVAL);

    fs::remove(portsDir() + "COM5");
    EXPECT_EQ(sink.next(), DBT_DEVICEREMOVECOMPLETE);
    fs::remove(portsDir() + "COM5.usb");
    // Once the link is gone, removing the .usb file raises no further event.
    EXPECT_EQ(sink.next(300ms), 0u) << "the .usb file alone changes no port";
}

TEST_F(DeviceWatcherTest, PortsWithoutUsbIdsRaiseNothing) {
    Pty& pty = newPty();
    auto watcher = start();
    link("COM4", pty.path());
    EXPECT_EQ(sink.next(300ms), 0u);
    writeUsbFile("COM4", "0403:6001");  // now it is a USB port
    // A link without ids raised nothing; adding the ids later counts as the arrival.
    EXPECT_EQ(sink.next(), DBT_DEVICEARRIVAL);
}

TEST_F(DeviceWatcherTest, ADeviceVanishingUnderItsLinkIsFoundByTheRegularLook) {
    Pty& pty = newPty();
    publishChip("COM3", pty);
    // A 50 ms rescan is used because the link stays and only the device behind it closes, which
    // only the rescan can notice.
    auto watcher = start(50);
    EXPECT_EQ(sink.next(200ms), 0u) << "ports present at the start are no change";
    pty.closeMaster();
    EXPECT_EQ(sink.next(), DBT_DEVICEREMOVECOMPLETE);
}

TEST_F(DeviceWatcherTest, StopsPromptlyAndPostsToTheWindowThread) {
    Pty& pty = newPty();
    MessageLoop loop;
    std::vector<std::pair<unsigned, WParam>> delivered;
    loop.setMessageHandler([&](unsigned message, WParam wParam, LParam) {
        delivered.emplace_back(message, wParam);
        loop.quit();
    });
    auto watcher = std::make_unique<DeviceWatcher>(DeviceWatcher::postingTo(loop),
                                                   DeviceWatcher::Options{portsDir(), false, 60'000});
    publishChip("COM8", pty);
    loop.setTimerHandler([&](int) { loop.quit(); });
    // Timer 1 ends the loop after 3000 ms if no message comes; the message handler quits after the
    // first one.
    loop.setTimer(1, 3000);  // a guard against waiting for ever
    loop.run();

    // The thread sits in poll with a minute to go; stopping must not wait for it.
    const auto before = std::chrono::steady_clock::now();
    watcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], std::make_pair(WM_DEVICECHANGE, DBT_DEVICEARRIVAL));
}

}  // namespace
}  // namespace qv::test
