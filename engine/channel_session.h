#pragma once
// The protocol of one channel, from the sync pattern to the final report, as
// a plain object: it is told what happened (a chip frame, a sync tick, the
// end of a send delay, the reply time-out, Stop) and answers with the
// actions that follow, in order. It writes no port, runs no timer and logs
// nothing itself: the batch carries its actions out. It reads the image and
// the extra areas through their objects.
#include "engine/channel_frame.h"
#include "log/download_record.h"
#include "wire/frame.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qv {

class BaseFileFormatInterface;
class ExtraFileList;
struct DownloadEngine;

// Where a channel stands. Each phase waits for one device command; the
// design's state word (bits 8..15 that command, bits 0..7 the step-6
// sub-step) is worked out from it for the logs and the records.
enum class Phase {
    Idle,          // 0x0000: no download runs: fresh, ended or failed
    AwaitingSync,  // the sync phase before its first tick: late replies are
                   // judged by the phase it followed
    Sync,          // 0x0100: the sync pattern goes out; the identity is awaited
    Identifying,   // 0x0100: an identity is being taken
    KeyBlock,      // 0x0200: the step-2 reply
    Parameters,    // 0x0300: the step-3 reply
    Data,          // 0x0400: the reply to a data packet
    KeyReport,     // 0x0400: a key-only chip has its blocks; its key report is awaited
    Verify,        // 0x0500: the chip's verify report
    ExtraHeader,   // 0x0601: the reply to a step-6 header
    ExtraData,     // 0x0602: the reply to a step-6 data frame
    ExtraFinish,   // 0x0603: the reply to the step-6 finish frame
    FinalReport,   // 0x1000: the chip's final report
};

// Protocol state words.
enum : int {
    kStateIdle = 0,
    kStateSync = 0x0100,
    kStateStep2 = 0x0200,
    kStateStep3 = 0x0300,
    kStateData = 0x0400,
    kStateVerify = 0x0500,
    kStateExtraHeader = 0x0601,
    kStateExtraData = 0x0602,
    kStateExtraFinish = 0x0603,
    kStateFinalReport = 0x1000,
};

// The device command a state word waits for (bits 8..15).
constexpr int stepOfState(int state) { return (state >> 8) & 0xFF; }

int stateWordOf(Phase phase);

// What the channel is to do, in the order given.
struct SessionAction {
    enum class Kind {
        Write,              // `bytes` (the sync pattern): no reply is awaited
        Send,               // `bytes`, a frame: its reply is awaited (reply watchdog)
        SendAfter,          // the frame is ready: onSendDelayEnded after `value` ms
        CancelDelayedSend,  // the phase the delayed frame belonged to has ended
        StopWatchdog,       // no reply is awaited (for now)
        StopSyncTimer,
        Trace,               // `text`: a raw trace line
        Log,                 // `text`: a window log line
        IdentityArrived,     // a chip identity is handled: its attempt begins
        ChipIdentified,      // the identity is taken: beginDownload, or refuse the chip
        PacketSent,          // a new data packet of `value` image bytes
        Retransmission,      // the chip asked for the same frame again
        PacketAcknowledged,  // a data packet went in: the row steps on
        AreaProgressReset,   // an extra area of `value` pieces starts
        AreaPieceWritten,    // a piece of an extra area went in: the row steps on
        KeyWritten,          // a key-only chip has its key: it is downloaded again
        Succeeded,
        TimedOut,  // no reply within the reply time-out
        Failed,    // `code` and `text`; `value` 1: the channel takes no more frames
    };
    explicit SessionAction(Kind what) : kind(what) {}

    Kind kind;
    std::string text;
    std::vector<std::uint8_t> bytes;
    int value = 0;
    FailureCode code = FailureCode::None;
};
using SessionActions = std::vector<SessionAction>;

// Gives the loaded image object for a chip of `series` from the file `path`.
using ImageLoader = std::function<std::shared_ptr<BaseFileFormatInterface>(const std::string& path, int series)>;

// What a channel's protocol works with besides its own state.
struct SessionContext {
    int portNumber = 0;
    DownloadEngine& engine;
    const ExtraFileList& extraFiles;
    std::mutex& extraLock;
    bool eraseAll = false;  // the operator's full-chip erase choice
    bool usb = false;       // the port is the chip's own USB port
    // Empty: every identity builds a new image object for the chip's series
    // and loads it from the file. A test of the protocol alone may hand out
    // images it loaded once.
    ImageLoader loadImage = {};
};

class ChannelSession {
public:
    // ---- Inputs ----
    // A complete chip frame that arrived on the channel.
    SessionActions onFrame(std::span<const std::uint8_t> frame, const SessionContext& context);
    // The identity just taken starts a download: its step-2 frame goes out,
    // after the chip's send delay.
    SessionActions beginDownload();
    // The sync timer ticked.
    SessionActions onSyncTick();
    // The send delay of the frame left waiting has ended.
    SessionActions onSendDelayEnded();
    // No reply within the reply time-out.
    SessionActions onReplyTimeOut(int portNumber);
    // The sync phase starts (again): the next chip is awaited.
    void startSyncPhase();
    // Stop: the channel waits for a chip until the port closes.
    void stop() { startSyncPhase(); }
    // The download has ended (success, failure, time-out, port error).
    void end();
    // A key-only chip came back elsewhere: no second download here.
    void forgetSecondDownload() { secondDownloadPending_ = false; }

    // ---- State ----
    Phase phase() const { return phase_; }
    int state() const;
    bool awaitingHandshake() const { return phase_ == Phase::AwaitingSync || phase_ == Phase::Sync; }
    bool awaitingFinalReport() const { return phase_ == Phase::FinalReport; }
    bool awaitingChipReport() const { return phase_ == Phase::FinalReport || phase_ == Phase::KeyReport; }
    bool secondDownloadPending() const { return secondDownloadPending_; }
    bool sendPending() const { return delayedSend_; }
    int packetNumber() const { return packetNumber_; }
    int chipRxTimeoutMs() const { return chipRxTimeoutMs_; }
    std::span<const std::uint8_t> tx() const { return tx_.view(); }

    // The chip now on the channel, from its identity.
    const std::string& csn() const { return csn_; }
    const std::string& esn() const { return esn_; }
    int cInfo() const { return cInfo_; }
    int chipStage() const { return chipStage_; }
    int appVersion() const { return appVersion_; }
    const std::string& imageType() const { return imageType_; }
    // The image object built at this chip's identity: the chip is downloaded
    // from it whatever other chips identify themselves meanwhile.
    const std::shared_ptr<BaseFileFormatInterface>& image() const { return image_; }

    // A Q8 chip in debug stage given a .sigx or .sigx_1 image, before its
    // first data packet: it only takes the key blocks and is then downloaded
    // again.
    bool isKeyOnlyDownload() const;

private:
    static constexpr std::size_t kReplyActionsRoom = 8;

    void dispatch(std::span<const std::uint8_t> frame, const SessionContext& context);
    void setPhase(Phase next);
    void act(SessionAction::Kind kind, std::string text = {}, int value = 0);
    void trace(std::string text) { act(SessionAction::Kind::Trace, std::move(text)); }
    void log(std::string text) { act(SessionAction::Kind::Log, std::move(text)); }
    void send();
    void sendAfterDelay(int delayMs);
    void fail(FailureCode code, const std::string& text, bool refused = false);
    // The status of a reply; false: the chip asks for the frame again.
    bool replyStatus(std::span<const std::uint8_t> frame, const std::string& prefix, const std::string& stepName,
                     const std::string& stepText, FailureCode stepCode = FailureCode::Unknown);

    // The design's operations of the steps.
    void handleStepReply(std::span<const std::uint8_t> frame, const SessionContext& context, int delayMs);
    void handleIdentity(std::span<const std::uint8_t> frame, const SessionContext& context);
    void handleStep2Reply(std::span<const std::uint8_t> frame, const SessionContext& context);
    void handleStep3Reply(std::span<const std::uint8_t> frame, const SessionContext& context);
    void handleDataReply(std::span<const std::uint8_t> frame, const SessionContext& context);
    void handleVerifyReport(std::span<const std::uint8_t> frame, const SessionContext& context);
    void handleExtraReply(std::span<const std::uint8_t> frame, const SessionContext& context);
    void handleFinalReport(std::span<const std::uint8_t> frame, int portNumber);
    void keyWritten(const std::string& prefix, const SessionContext& context);
    void buildStepFrame(const SessionContext& context);
    void buildBlockFrame(std::uint8_t command, std::uint16_t length, int portNumber);
    void buildDataPacket(const SessionContext& context);
    void startNextExtraFile(const SessionContext& context);
    void continueExtraFile(const SessionContext& context, bool done);
    void buildExtraFrame(const SessionContext& context);
    BaseFileFormatInterface& channelImage(int portNumber) const;
    int stepCode() const { return stepOfState(state()); }

    // A new channel waits for its first chip.
    Phase phase_ = Phase::AwaitingSync;
    Phase syncFollows_ = Phase::Idle;  // the phase AwaitingSync followed
    SessionActions actions_;
    bool delayedSend_ = false;  // tx waits for its send delay, in phase delayedPhase_
    Phase delayedPhase_ = Phase::Idle;
    int pendingDelayMs_ = 0;  // the delay worked out when the identity came

    TxFrame tx_;
    std::array<std::uint8_t, kTxSize> extraFrame_{};
    int packetNumber_ = 1;
    int extraIndex_ = 0;
    int extraStep_ = 0;
    int extraTotal_ = 0;
    int extraSent_ = 0;
    bool eraseAll_ = false;
    bool secondDownloadPending_ = false;
    int chipRxTimeoutMs_ = 1000;

    std::string csn_;
    std::string esn_;
    int cInfo_ = 0;
    int chipStage_ = 0;
    int appVersion_ = 0;
    std::string imageType_;
    std::shared_ptr<BaseFileFormatInterface> image_;
};

// "串口[%d] ": begins the engine's log lines and step 2 to 4 failures.
std::string channelPrefix(int portNumber);
// "test stage", "debug stage", "product stage", "scrap stage" or "unknown stage".
std::string chipStageText(int chipStage);

// Smallest device frames whose fields are read: an identity reaches its App
// version word, a reply its status byte.
constexpr int kIdentityFrameMinLength = 40;
constexpr int kStatusReplyMinLength = 7;

}  // namespace qv
