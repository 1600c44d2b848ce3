#pragma once
// The batch: every channel's record and timers, and what happens on them from
// the sync pattern to the final report, on the window thread. It owns the
// channels; whoever runs it (the window core) gives it the settings and
// hears of what happened through BatchEvents.
//
// The protocol of each channel is its ChannelSession's; the batch feeds it
// what happens and carries out what it answers. Its operations are defined
// by subject:
//   engine/batch_channels.cpp    starting, stopping, the transitions of a channel
//   engine/receive_dispatch.cpp  onReceivedData, and carrying out a session's actions
//   engine/batch_timers.cpp      the channel timers, communication errors, sending
//   engine/attempt_records.cpp   the record of each download attempt
#include "config/extra_files.h"
#include "config/main_config.h"
#include "engine/batch_events.h"
#include "engine/chip_port_follower.h"
#include "engine/send_frame.h"
#include "engine/serial_ex.h"
#include "engine/serial_ex_registry.h"
#include "engine/timer_ids.h"
#include "log/download_record.h"
#include "log/station_metrics.h"
#include "platform/message_loop.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace qv {

constexpr std::uint32_t kSyncPeriodMs = 10;
constexpr std::uint32_t kUsbSyncRepeatMs = 1000;

constexpr int kDefaultTimeOutMs = 5000;
// Largest gap in seconds whose milliseconds still fit a signed 32-bit value.
constexpr int kMaxGapSeconds = 2'147'483;

// How a batch runs, fixed when it is prepared.
struct RunMode {
    bool commandLine = false;  // one chip a channel, then the run ends
    bool endless = false;      // command line: chip after chip until a signal
    bool usb = false;          // the rows name "USB": a channel follows its chip's own USB port
    bool traceFrames = false;  // -d: frames traced as with the debug setting
};

class DownloadBatch {
public:
    DownloadBatch(MessageLoop& loop, const MainConfig& config, BatchEvents& events);
    DownloadBatch(const DownloadBatch&) = delete;
    DownloadBatch& operator=(const DownloadBatch&) = delete;

    // ---- Starting and stopping (engine/batch_channels.cpp) ----
    // Fresh records for `count` channel rows.
    void resetChannels(int count);
    // A new batch on `image`, the extra files taken from the keys of the
    // settings file `iniPath`, for the rows `chosenRows` marks as having a
    // port chosen: timers of the last batch killed, fresh records. The ports
    // are opened next, by whoever binds rows to ports.
    void prepare(const RunMode& mode, const std::string& image, const std::string& iniPath,
                 std::vector<bool> chosenRows);
    // The batch runs from now on.
    void markRunning() { downloading_ = true; }
    // Stop: open attempts end as stopped, every channel timer is killed and
    // every port closed.
    void stop(const std::string& reason);
    // The end of a command-line run: open attempts end as stopped with
    // `reason` and every port is closed; the channel timers are left to the
    // closed window to refuse, so no line follows the run's end line.
    void endRun(const std::string& reason);
    // Closes every channel's port, so the readers stop.
    void closePorts();

    // ---- What the batch is ----
    bool downloading() const { return downloading_; }
    bool usbMode() const { return mode_.usb; }
    int channelCount() const { return channelCount_; }
    // The record of channel `row`; throws std::out_of_range for a row the
    // batch has not.
    const SerialEx& channel(int row) const;
    // The engine context the channels share.
    const DownloadEngine& engineContext() const { return engine; }
    // The channels by phase: waiting for a chip, downloading one, or idle
    // (no batch runs, or the channel has ended).
    ChannelPhases channelPhases() const;

    // ---- The operator's full-chip erase choice, taken at every reply ----
    void chooseEraseAll(bool erase) { eraseAll_ = erase; }
    bool eraseAll() const { return eraseAll_; }

    // ---- Counters: only the batch counts; the window keeps them ----
    int successCount() const { return successCount_; }
    int totalCount() const { return totalCount_; }
    // The counters as the settings file held them.
    void loadCounters(int successes, int total);
    // The Clear button.
    void clearCounters();

    // ---- Following a chip's USB port ----
    // Who follows a chip whose USB port this batch has just closed, for it
    // to reset; none: nobody opens its next port.
    void followChipsWith(ChipPortFollower* follower) { chipFollower_ = follower; }

    // ---- The transitions of a channel ----
    void shakeChannel(int portNumber, bool reenumerate);
    void startSyncPhase(int portNumber);
    void succeedChannel(SerialEx& record, int row, int portNumber);
    void failChannel(SerialEx& record, int portNumber, const std::string& message,
                     FailureCode code = FailureCode::Unknown);
    // No reply came within the reply time-out.
    void timeOutChannel(SerialEx& record, int portNumber);
    // `row` names the channel when its port is not open (it never opened).
    void endChannel(int portNumber, const std::string& detail, bool ok, int row = -1);
    // Opens COM<portNumber> for channel `row`, whose record then serves a
    // fresh chip; `chipPort`: the port is a chip's own USB port. False when
    // another channel has it open or it does not open.
    bool openPort(int portNumber, int row, bool chipPort);
    // Whether channel `row` exists, has no port open and has not ended: a
    // port may be opened for it.
    bool channelWaitsForPort(int row) const;
    // Channel `row` has ended without a chip: it counts towards the end of a
    // command-line run and takes no port.
    void markChannelEnded(int row);
    // The COM number channel `row`'s timers run under; 0 for none.
    int channelTimerPort(int row) const;
    // Whether a record of the batch has its port open on COM<portNumber>.
    bool isPortOpenInRecords(int portNumber) const;
    // Whether the chip last found on COM<portNumber> was one this batch is
    // done with: such a port is offered after the others, so a chip that
    // keeps coming back cannot keep the next one waiting.
    bool broughtRepeatChip(int portNumber) const { return repeatChipPorts_.count(portNumber) != 0; }

    // ---- Window thread entry points ----
    void onReceivedData(std::unique_ptr<ReceivedChunk> chunk);
    // WM_PROGRESS_STEP: `steps` data packets the row's chip took since the
    // message was posted.
    void onProgressStep(int row, int steps);
    // A port failed. True when its channel goes on waiting for a chip, the
    // port given up; false when the channel ended or is unknown.
    bool onSerialError(int portNumber);
    // The channel timers: sync, watchdog, gap and delayed send; a timer of
    // any other id is killed. Throws what their handling throws.
    void onTimer(int timerId);
    // Kills the sync and watchdog timers of every chosen row's channel.
    void killChannelTimers();

    // ---- Records of the download attempts (engine/attempt_records.cpp) ----
    // The channel's attempt opens now (its counts start from zero), unless
    // it is open already.
    void beginAttempt(SerialEx& record);
    // A chip's identity has arrived: its attempt starts now. The second
    // download of a key-only chip goes on with the attempt of its first.
    void attemptIdentityArrived(SerialEx& record);
    // The chip is about to be downloaded: its image data is hashed as sent.
    void attemptDownloadStarting(SerialEx& record);
    // SHA-256 of the image data the chip is sent (the part not sent yet read
    // from its file), as lowercase hex; none before a download started.
    std::optional<std::string> imageDataDigest(const SerialEx& record) const;
    // Records the channel's open attempt, if any, and closes it. `message`
    // is what the channel's row shows.
    void endAttempt(SerialEx& record, int portNumber, DownloadResult result, FailureCode code,
                    const std::string& message);
    // Ends every open attempt of the batch (Stop, run limit, closing).
    void endOpenAttempts(DownloadResult result, FailureCode code, const std::string& message);
    // The port chosen for `row` did not open: the record of that attempt.
    void recordOpenFailure(int row, int portNumber, bool usb);
    // Logs why the port did not open for `row`, after the caller's own
    // open-failure line; `tellOperator` also hands it to portOpenFailed.
    void logOpenFailureReason(int row, int portNumber, bool tellOperator);

    // ---- Sending ----
    // Stamps lastSendTick, (re)starts the reply watchdog 1000 + N, writes
    // the frame.
    void sendFrameTimed(SerialEx& record, int portNumber, std::span<const std::uint8_t> frame);
    // Writes the bytes to the channel's port, tracing them when frame
    // tracing is on.
    void writeFrame(SerialEx& record, int portNumber, std::span<const std::uint8_t> bytes);
    FrameTrace frameTrace();

    // ---- Settings as the batch uses them ----
    // A command-line run downloads one chip per channel and ends; the
    // endless batch of window mode (and of a headless station) does not.
    bool endsAfterOneChip() const { return mode_.commandLine && !mode_.endless; }
    bool frameTracing() const { return config.debug || mode_.traceFrames; }
    // timeOutMs, with 0 or below meaning the default 5,000 ms.
    int replyTimeOutMs() const;
    // downloadsGapTimeSecond in milliseconds, the seconds taken within 0 to
    // kMaxGapSeconds.
    int downloadGapMs() const;
    void logLine(std::string message, bool closeWindow = false, bool showMessageBox = false) {
        events.logLine(std::move(message), closeWindow, showMessageBox);
    }

private:
    // A test puts a record into a state no operation leaves it in.
    friend class DownloadBatchProbe;

    MessageLoop& loop;
    const MainConfig& config;
    BatchEvents& events;

    RunMode mode_;
    bool eraseAll_ = false;  // the operator's full-chip erase choice
    ChipPortFollower* chipFollower_ = nullptr;

    SerialExRegistry registry;
    DownloadEngine engine;
    ExtraFileList extraFileList;
    std::mutex extraLock;

    bool downloading_ = false;
    std::uint64_t batchStartTick = 0;
    int successCount_ = 0;
    int totalCount_ = 0;
    int channelCount_ = 0;
    std::string imagePath;

    // What a channel's session works with.
    SessionContext sessionContext(const SerialEx& record, int portNumber);
    // Carries out a session's answer, in order.
    void carryOut(SerialEx& record, int portNumber, const SessionActions& actions);
    // A chip's identity is taken: its download starts, or the chip is sent
    // back as one already downloaded.
    void chipIdentified(SerialEx& record, int portNumber);
    void startDownload(SerialEx& record, int portNumber);
    // The end of a download that did not succeed: its record written, its
    // session ended. False when the channel has ended with it (a
    // command-line run); otherwise the caller shows why and goes on.
    bool endDownload(SerialEx& record, int portNumber, DownloadResult result, FailureCode code,
                     const std::string& shown, const std::string& detail);
    // Whether the chip that has just identified itself is one not to
    // download again: in a USB batch a chip this batch is done with
    // (chipsDone_) on the command line, and with the repeat guard on in the
    // window; otherwise, with the guard on, the chip the row downloaded last.
    bool isRepeatChip(const SerialEx& record) const;
    void refuseRepeatChip(SerialEx& record, int portNumber);
    // A key-only chip whose key another channel wrote has come back here for
    // its image (its USB port came back under whichever row took it): that
    // channel waits for it no more, and its attempt goes on here.
    void releaseKeyOnlyChipElsewhere(const SerialEx& record);
    // The chip on `record` is done with: downloaded, or on the command line
    // ended either way. A chip moves between rows as its port comes back.
    void noteChipDone(const SerialEx& record);
    void onReplyWatchdog(int portNumber);
    void onSyncTimer(int portNumber);
    void killStaleBatchTimers();

    // Which rows had a port chosen when the batch was prepared.
    std::vector<bool> chosenRows_;
    // Whether isRepeatChip looks at chipsDone_: only then is it kept.
    bool remembersChipsDone() const;
    // The CSNs of the chips this batch is done with, the latest
    // kMostChipsRemembered of them, oldest first in chipsDoneOrder_.
    static constexpr std::size_t kMostChipsRemembered = 200'000;
    std::unordered_set<std::string> chipsDone_;
    std::deque<std::string> chipsDoneOrder_;
    std::set<int> repeatChipPorts_;
};

}  // namespace qv
