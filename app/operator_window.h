#pragma once
// The operator window's core: the state every subsystem shares and the
// handlers that run on the window thread, free of any toolkit. A view
// (WindowView) shows what the core tells it and reports the operator's
// actions back; the message loop delivers posted messages and timers.
//
// Its operations are defined by subject across several files:
//   app/operator_window.cpp      construction, message dispatch, counters, closing
//   engine/receive_dispatch.cpp  onReceivedData, the handler of WM_SERIAL_DATA
//   engine/transfer_steps.cpp    verify report, step 6, final report
//   engine/batch_controller.cpp  Start/Stop and the channel transitions
//   ports/channel_ports.cpp      portFromChoice, openChannelPort(s)
//   ports/timer_supervision.cpp  onTimer, onSerialError, killChannelTimers
//   engine/attempt_records.cpp   the record of each download attempt, station figures
#include "app/window_view.h"
#include "config/extra_files.h"
#include "config/main_config.h"
#include "engine/send_frame.h"
#include "engine/serial_ex.h"
#include "engine/serial_ex_registry.h"
#include "log/download_log.h"
#include "log/download_record.h"
#include "log/log_line.h"
#include "log/records_file.h"
#include "log/station_figures.h"
#include "platform/message_loop.h"
#include "ui/channel_rows.h"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// Timer ids of a channel on COM number N (N below 1000), and the run limit;
// the reply watchdog's (1000 + N) is kReplyWatchdogTimerBase.
constexpr int kSyncTimerBase = 0;
constexpr int kGapTimerBase = 3000;
constexpr int kPortGoneTimerBase = 4000;
constexpr int kRunLimitTimer = 5000;
constexpr int kReenumerateTimerBase = 7000;
constexpr int kDelayedSendTimerBase = 8000;
// Looking again for a device change that did not show yet (ports/device_change.h).
constexpr int kDeviceRelistTimer = 6000;
// Refreshes the station figures shown under the rows while a batch runs.
constexpr int kStationFiguresTimer = 9000;
constexpr std::uint32_t kStationFiguresPeriodMs = 10'000;

constexpr std::uint32_t kSyncPeriodMs = 10;
constexpr std::uint32_t kPortGonePeriodMs = 100;
constexpr std::uint32_t kReenumerateFirstPeriodMs = 100;
constexpr std::uint32_t kReenumerateAfterGonePeriodMs = 500;

constexpr int kDefaultTimeOutMs = 5000;
// Control ids of the rows stay distinct up to this many channels.
constexpr int kMaxChannelCount = 100;

// The number of channel rows for a requested count: below 1 gives 4, above
// kMaxChannelCount gives kMaxChannelCount.
int channelCountFor(int requested);
// Largest gap in seconds whose milliseconds still fit a signed 32-bit value.
constexpr int kMaxGapSeconds = 2'147'483;

class OperatorWindow : public WindowRequests {
public:
    // Registers itself as the loop's message and timer handler.
    OperatorWindow(MessageLoop& loop, WindowView& view);
    ~OperatorWindow() override;
    // Once the window has closed: closes every channel's port, so the readers
    // stop, and frees what they posted that no handler will see now. The
    // destructor does it too.
    void closePortsAndDropMessages();
    OperatorWindow(const OperatorWindow&) = delete;
    OperatorWindow& operator=(const OperatorWindow&) = delete;

    // ---- Set-up (window initialisation, command line) ----
    // Uses `directory` (ending with '/') for the configuration file and the
    // extra download file keys.
    void setProgramDirectory(const std::string& directory);
    // The registry's records, then the rows (labels, empty boxes, Ready).
    void buildChannelRows(int count);
    // Makes `path` the current image: checkImagePath, then shows it, keeps it
    // and shows its checksum. Throws what those throw.
    void setImage(const std::string& path);
    // Success and total counters into their boxes.
    void showCounters();

    // ---- Window mode (app/window_start.cpp) ----
    // The window initialisation of a run without arguments, in its order:
    // caption and control texts, download log, settings and counters, the
    // configured image, the port list, the rows, then by start mode either
    // the rows' remembered ports (the operator may choose files) or the ports
    // in list order and the batch started at once (fixed image). Failures are
    // logged and the window still opens.
    void initWindowMode();
    // The caption with the version, and the fixed controls' texts.
    void setFixedTexts();
    // Row `row`'s port box is dropping down: its list is refilled from
    // portList, and the operator chooses again.
    void onPortDropDown(int row);
    // The operator chose `path` with the browse button: setImage, and a
    // message box naming the path when it fails.
    void onImageChosen(const std::string& path);

    // ---- The operator's actions, reported by the view ----
    void onStartStop();  // button 1003
    void onClear();      // button 1007
    void onPortSelected(int row, int item);
    void onPortTextEdited(int row, const std::string& text);
    void onEraseToggled(bool checked);
    // The window's close handling: saves the configuration (a failure shows a
    // message box), then closes the view.
    void onClose();
    // A signal asks the program to end (WM_INTERRUPT): saved and closed as
    // by onClose, but with nobody there to close a message box, a failure
    // to save goes to the log and standard error.
    void onInterrupt();

    // ---- Window thread entry points ----
    void onMessage(unsigned message, WParam wParam, LParam lParam);
    void onTimer(int timerId);
    void onReceivedData(std::unique_ptr<ReceivedChunk> chunk);
    int onSerialError(int portNumber);
    int onProgressStep(int row);
    // WM_DEVICECHANGE goes to this hook, which the port discovery sets.
    std::function<void(WParam event, LParam change)> deviceChangeHandler;

    // ---- Batch controller ----
    void prepareBatch(bool commandLine);
    void shakeChannel(int portNumber, bool reenumerate);
    void startSyncPhase(int portNumber);
    void succeedChannel(SerialEx& record, int row, int portNumber);
    void failChannel(SerialEx& record, int portNumber, const std::string& message,
                     FailureCode code = FailureCode::Unknown);
    // `row` names the channel when its port is not open (it never opened).
    void endChannel(int portNumber, const std::string& detail, bool ok, int row = -1);
    void setControlsDownloading(bool downloading);

    // ---- Transfer steps run by the window (verify report, step 6, final report) ----
    // Each returns whether the channel's tx is to be sent afterwards.
    bool handleVerifyReport(SerialEx& record, int portNumber);
    bool handleExtraReply(SerialEx& record, int portNumber);
    bool handleFinalReport(SerialEx& record, int portNumber);
    void startNextExtraFile(SerialEx& record, int portNumber);
    void continueExtraFile(SerialEx& record, int portNumber, bool done);
    void buildExtraFrame(SerialEx& record, int portNumber);

    // ---- Ports of the rows ----
    int portFromChoice(const std::string& choice);
    bool openChannelPort(int portNumber, int row);
    void openChannelPorts(bool failHard);
    // A chip port that has just come during a USB batch: opened for the first
    // row waiting for a chip, whose sync phase starts at once. False when no
    // row waits, or the port is in use or does not open.
    bool takeArrivedChipPort(int portNumber);

    // ---- Records of the download attempts (engine/attempt_records.cpp) ----
    // Records go to `path`; empty turns them off. A record that cannot be
    // written is reported once in the download log and on standard error.
    void useRecordsFile(const std::string& path);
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
    // Writes the record of the channel's open attempt, if any, and closes it.
    // `message` is what the channel's row shows.
    void endAttempt(SerialEx& record, int portNumber, DownloadResult result, FailureCode code,
                    const std::string& message);
    // Ends every open attempt of the batch (Stop, run limit, closing).
    void endOpenAttempts(DownloadResult result, FailureCode code, const std::string& message);
    // The port chosen for `row` did not open: the record of that attempt.
    void recordOpenFailure(int row, int portNumber, bool usb);
    // Writes a record and feeds the station figures, the view and the
    // listener.
    void writeRecord(const DownloadRecord& record);
    // The station figures line under the rows, and the rows' marks.
    void showStationFigures();
    // A command-line run downloads one chip per channel and ends; the
    // endless batch of window mode (and of a headless station) does not.
    bool endsAfterOneChip() const { return commandLineMode && !endlessBatch; }

    // ---- Timer supervision ----
    void killChannelTimers();

    // ---- Sending ----
    // Stamps lastSendTick, (re)starts the reply watchdog 1000 + N, writes tx.
    void sendFrameTimed(SerialEx& record, int portNumber);
    // Writes tx to the channel's port, tracing it when frame tracing is on.
    void writeFrame(SerialEx& record, int portNumber);
    FrameTrace frameTrace();

    // ---- Log and settings ----
    // Opens the download log in programDir. A log that cannot be opened, or
    // that stops taking lines later (WM_LOG_FAILED), is a notice.
    void openDownloadLog();
    // What the operator must know although nothing waits for it: `text` is
    // logged and shown, once per kind for the whole run (a message box in
    // the window, a line on standard error on the command line).
    enum class Notice { LogUnwritable, SettingsUnsaved };
    void noticeOnce(Notice kind, const std::string& text);
    // The notice of settings that were not saved, with the reason.
    void noticeSettingsUnsaved(const std::string& reason);
    void logLine(std::string message, bool closeWindow = false, bool showMessageBox = false);
    bool frameTracing() const { return config.debug || traceFrames; }
    // timeOutMs, with 0 or below meaning the default 5,000 ms.
    int replyTimeOutMs() const;
    // downloadsGapTimeSecond in milliseconds, the seconds taken within 0 to
    // kMaxGapSeconds.
    int downloadGapMs() const;
    bool eraseChecked() const { return eraseCheckedState; }

    // WindowRequests, for the log line writer: closing runs onClose.
    void closeWindow() override;
    void showMessageBox(const std::string& text) override;

    // ---- State (the window's members) ----
    MessageLoop& loop;
    WindowView& view;
    MainConfig config;
    DownloadLog downloadLog;
    LogLineWriter logWriter;
    std::string programDir;
    std::string iniPath;

    bool commandLineMode = false;
    bool endlessBatch = false;  // command line: chip after chip until a signal
    bool traceFrames = false;

    RecordsFile recordsFile;
    StationFigures stationFigures;
    std::string hostName;
    // Called with every record written and its JSON line.
    std::function<void(const DownloadRecord&, const std::string& line)> recordListener;

    SerialExRegistry registry;
    ChannelRows rows;
    DownloadEngine engine;
    ExtraFileList extraFileList;
    std::array<std::uint8_t, kTxSize> extraFrame{};
    std::mutex extraLock;

    bool downloading = false;
    bool usbMode = false;
    std::uint64_t batchStartTick = 0;
    int successCount = 0;
    int totalCount = 0;
    int channelCount = 0;
    std::string imagePath;

    // What the fixed controls hold.
    std::string imagePathText;  // control 1001
    std::string checkSumText;   // control 1006
    bool eraseCheckedState = false;  // check box 1004

    // Why the last Start could not start the batch.
    std::string startFailure;

    std::set<Notice> shownNotices;
    bool logHandlerInstalled = false;

    std::set<std::string> portList;
    std::vector<std::pair<std::string, int>> assignedPorts;
    int deviceRelistTicks = 0;  // ticks of kDeviceRelistTimer since the wait began
    bool closed = false;

private:
    // The received frame now in `record.frame`, past the activity check.
    void dispatchFrame(SerialEx& record, int portNumber);
    // The step-1 to step-4 replies, after the send delay is known.
    void handleHandshakeReply(SerialEx& record, int portNumber, int sendDelayMs);
    void sendAfterDelay(SerialEx& record, int portNumber, int sendDelayMs);
    void startDownload(SerialEx& record, int portNumber);
    // Waiting for a report the chip sends on its own (the final report, the
    // key-only report): nothing is written and no reply watchdog runs.
    void awaitChipReport(int portNumber);
    void onReplyWatchdog(int portNumber);
    void onPortGoneWatch(int portNumber);
    void onReenumerate(int portNumber);
    void onSyncTimer(int portNumber);
    void killStaleBatchTimers();
    ProfileWriteResult saveShownConfig();
    // Whether a record of the batch has its port open on COM<portNumber>.
    bool isPortOpenInRecords(int portNumber) const;
    // Open in a record, or closed by a channel that waits for its chip to
    // drop off the bus: either way no other row may take it.
    bool isPortTaken(int portNumber) const;
    // The first row choosing "USB" whose channel has no port open and has
    // not ended; -1 when none waits for a chip.
    int rowWaitingForChip() const;
};

}  // namespace qv
