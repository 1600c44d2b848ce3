#pragma once
// The operator window's core, free of any toolkit: it owns the batch, the
// channel rows and their ports, the settings and the logs, and turns the
// operator's actions into batch operations on the window thread. A view
// (WindowView) shows what the core tells it and reports the operator's
// actions back; the message loop delivers posted messages and timers.
//
//   app/operator_window.cpp  construction, message and timer dispatch, closing
//   app/start_stop.cpp       Start and Stop
//   app/station_records.cpp  the records file and the station figures
//   app/station_metrics_file.cpp  the metrics file for a scraper
//   app/station_upkeep.cpp   what a long-running station keeps: counters
//                            saved, kept records written, logs reopened
//   app/window_start.cpp     the window mode's initialisation
#include "app/row_history.h"
#include "app/window_view.h"
#include "config/main_config.h"
#include "engine/batch_events.h"
#include "engine/download_batch.h"
#include "engine/timer_ids.h"
#include "log/download_log.h"
#include "log/download_record.h"
#include "log/log_line.h"
#include "log/records_file.h"
#include "log/station_figures.h"
#include "log/station_metrics.h"
#include "platform/message_loop.h"
#include "ports/channel_ports.h"
#include "ui/channel_rows.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace qv {

// Upkeep of a station: kept records retried, changed counters saved.
constexpr std::uint32_t kUpkeepPeriodMs = 10'000;
constexpr std::uint64_t kCounterSaveMs = 60'000;
// Refreshes the station figures shown under the rows while a batch runs.
constexpr std::uint32_t kStationFiguresPeriodMs = 10'000;

// Control ids of the rows stay distinct up to this many channels.
constexpr int kMaxChannelCount = 100;

// The number of channel rows for a requested count: below 1 gives 4, above
// kMaxChannelCount gives kMaxChannelCount.
int channelCountFor(int requested);

class OperatorWindow : public WindowRequests, public BatchEvents {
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
    // The current image's path, as control 1001 shows it.
    const std::string& imagePathText() const { return imagePathText_; }
    // Success and total counters into their boxes.
    void showCounters();
    // The batch's counters as the settings file holds them, shown.
    void takeCountersFromSettings();
    // How this window's batches run: the command line's choices. Whether a
    // batch follows chips on their USB ports the rows decide at each Start.
    void setRunMode(const RunMode& mode) { runMode_ = mode; }
    // Called with every record written and its JSON line.
    void setRecordListener(std::function<void(const DownloadRecord&, const std::string& line)> listener) {
        recordListener_ = std::move(listener);
    }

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
    // The window's close handling: ends the batch as Stop does, saves the
    // configuration, shows a failure to save in a message box (nothing runs
    // behind it), then closes the view.
    void onClose();
    // A signal asks the program to end (WM_INTERRUPT): ended, saved and
    // closed as by onClose, but with nobody there to close a message box, a
    // failure to save goes to the log and standard error.
    void onInterrupt();

    // ---- Window thread entry points ----
    void onMessage(unsigned message, WParam wParam, LParam lParam);
    void onTimer(int timerId);

    // ---- Start (app/start_stop.cpp) ----
    // Checks the rows' choices, prepares the batch and opens the chosen
    // rows' ports; `commandLine`: a port that does not open ends its row.
    void prepareBatch(bool commandLine);
    // Stop, also on closing: open attempts recorded as stopped with
    // `reason`, timers killed, ports closed, controls and rows idle.
    void stopBatch(const std::string& reason);
    void setControlsDownloading(bool downloading);

    // ---- Records and station figures (app/station_records.cpp) ----
    // Records go to `path`; empty turns them off. A record that cannot be
    // written is reported once in the download log and on standard error.
    void useRecordsFile(const std::string& path);
    // The labels every record carries: the INI key recordLabels, then
    // `commandLine` (which wins for a key in both). Throws std::runtime_error
    // naming a malformed item of the INI key; the others are taken.
    void useRecordLabels(const std::vector<RecordLabel>& commandLine);
    // Writes a record and feeds the station figures, the view and the
    // listener.
    void writeRecord(const DownloadRecord& record);
    // The station figures line under the rows, and the rows' marks.
    void showStationFigures();
    // The host's name, as the records give it.
    const std::string& stationHostName();

    // ---- The metrics file (app/station_metrics_file.cpp) ----
    // The figures go to `path` every upkeep tick and at the end; empty turns
    // them off.
    void useMetricsFile(const std::string& path);
    // Puts out the metrics file now, if there is one. A file that cannot be
    // written is told in the log and on standard error once, and again when
    // it is written once more.
    void writeMetricsFile();

    // ---- Upkeep of a long-running station (app/station_upkeep.cpp) ----
    // Starts kUpkeepTimer: records kept through a full disk are written when
    // it takes them again, and changed counters are saved (one replacement
    // of the file) at most kCounterSaveMs after they changed.
    void startUpkeep();
    void onUpkeepTimer();
    // Saves the counters now when they differ from the file's.
    void saveCountersIfChanged();
    // Closing: the records kept through a full disk get a last chance; those
    // still not written are counted in the log and written on standard error.
    void writeKeptRecordsAtEnd();
    // SIGUSR1: both logs opened anew for appending; nothing else.
    void reopenLogs();
    // The download log stopped taking lines (`error`), or took them again (0).
    void noticeLogStoppedOrResumed(int error);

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
    bool eraseChecked() const { return batch.eraseAll(); }

    // WindowRequests, for the log line writer: closing runs onClose; a
    // message box shows the text without its line feeds.
    void closeWindow() override;
    void showMessageBox(const std::string& text) override;

    // BatchEvents, for the batch: the rows, the counters, the records.
    void logLine(std::string message, bool closeWindow = false, bool showMessageBox = false) override;
    void countersChanged() override { showCounters(); }
    // The row shows UI text 11 ("Downloading") in the progress colour, its
    // bar empty with `packets` steps.
    void downloadStarted(int row, const std::string& csn, int packets) override;
    void areaStarted(int row, int packets) override { rows.resetRowProgress(row, packets); }
    // The bar goes `steps` on, and the row shows UI text 11.
    void progress(int row, int steps) override;
    void rowResult(int row, const std::string& text, RowTone tone) override;
    void channelEnded(int row, int portNumber, const std::string& csn, bool ok, const std::string& detail) override;
    void attemptRecorded(const DownloadRecord& record) override { writeRecord(record); }
    // On the command line, on standard error; the window's row shows 打开失败.
    void portOpenFailed(int row, int portNumber, const std::string& reason) override;

    // ---- State (the window's members) ----
    MessageLoop& loop;
    WindowView& view;
    MainConfig config;
    DownloadLog downloadLog;
    LogLineWriter logWriter;
    std::string programDir;
    std::string iniPath;

    RecordsFile recordsFile;
    StationFigures stationFigures;

    ChannelRows rows;
    DownloadBatch batch;
    ChannelPorts ports;

    // Why the last Start could not start the batch.
    std::string startFailure;

    bool closed = false;

private:
    ProfileWriteResult saveShownConfig();

    RowHistory rowHistory;
    std::string hostName;
    std::vector<RecordLabel> recordLabels;
    // Every record written, counted for the metrics file.
    AttemptTally attemptTally;
    std::string metricsPath;
    bool metricsUnwritable = false;
    // The image file's digest, worked out for the path it was taken from.
    std::string digestedImagePath;
    std::string imageSha256;

    // What the fixed controls hold.
    std::string imagePathText_;  // control 1001
    std::string checkSumText;    // control 1006

    // The last failed attempt's record per row, until the row shows it: in
    // English the row tells it in words of the window's own, not in the
    // design's Chinese detail.
    std::map<int, DownloadRecord> failedRecords;
    // The counters as last saved to the file, and when (loop clock).
    int savedSuccessCount = 0;
    int savedTotalCount = 0;
    std::uint64_t countersSavedAtMs = 0;

    std::set<Notice> shownNotices;
    bool logHandlerInstalled = false;

    RunMode runMode_;
    std::function<void(const DownloadRecord&, const std::string& line)> recordListener_;
};

}  // namespace qv
