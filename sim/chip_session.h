#pragma once
// One chip's boot loader: what it answers to the bytes it receives, when it
// reports on its own, and what it keeps of a download. It knows nothing of
// terminals or time sources: bytes come in with the time they arrived, replies
// go out through ChipLink with the earliest time they may start.
#include "sim/chip_sim.h"
#include "sim/host_frame_reader.h"
#include "sim/image_check.h"
#include "sim/record_files.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <random>
#include <vector>

namespace qv::sim {

// What a chip needs from the port it sits on.
class ChipLink {
public:
    virtual ~ChipLink() = default;
    virtual void send(std::vector<std::uint8_t> bytes, TimePoint notBefore) = 0;
    // Disconnect or UsbReset: the port goes away once what was sent is out, and
    // comes back after `backAfterMs` (< 0: never) as COM `comAfter` (see Fault).
    virtual void takeOffBus(FaultAction how, int backAfterMs, int comAfter) = 0;
    virtual void trace(const std::string& line) = 0;
    virtual std::string portName() const = 0;
};

struct SessionSettings {
    int index = 0;          // the chip's index: names its output directory
    std::string outputDir;  // empty: no files
    bool keepData = true;
};

class ChipSession {
public:
    ChipSession(SessionSettings settings, ChipConfig config, ChipLink& link);
    ~ChipSession();
    ChipSession(const ChipSession&) = delete;
    ChipSession& operator=(const ChipSession&) = delete;

    void receive(std::uint8_t byte, TimePoint at);
    // Runs what is due: reports, frame gap, reset. `lineBusy`: bytes the host
    // sent are still on their way in, so no frame gap can have passed.
    void tick(TimePoint now, bool lineBusy);
    std::optional<TimePoint> deadline() const;
    void hostClosed(TimePoint now);
    void offBus();  // the port was taken off the bus: the boot loader starts afresh
    void addFault(Fault fault);

    const std::vector<DownloadRecord>& records() const { return records_; }
    std::size_t endedDownloads() const;
    std::uint64_t csn() const { return config_.identity.csn; }
    std::uint16_t stage() const { return config_.identity.stage; }

private:
    enum class Phase {
        AwaitSync,        // waiting for the sync pattern
        Muted,            // silenced by a fault until the next sync pattern
        Identified,       // identity sent; expects step 2
        AwaitParameters,  // expects step 3
        Receiving,        // expects data packets
        Verifying,        // all data in; the verify report is due
        AwaitExtra,       // Q8 after a good verify: expects step-6 frames
        AwaitFinal,       // Q7 unsigned after a good verify: the final report is due
        AwaitKeyReport,   // key-only: the key report is due
    };

    struct ReplyPlan {
        std::uint8_t status = 0;
        bool corruptCrc = false;
        std::vector<std::uint8_t> garbage;
        int delayMs = 0;
        const Fault* stop = nullptr;  // Silence, Disconnect or UsbReset
    };

    struct OpenArea {
        std::uint32_t length = 0;
        std::uint32_t received = 0;
        Sha256 sha;
        bool dataFrameSeen = false;
    };

    void onSync(TimePoint at);
    void onFrame(const std::vector<std::uint8_t>& frame, TimePoint end);
    void onBadLength(std::uint8_t command, TimePoint at);

    void startConversation(TimePoint at, bool newRecord);
    void handleKeyBlock(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at);
    void handleParameters(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at);
    void handleData(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at);
    void handleExtra(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at);
    void handleExtraHeader(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at);
    void handleExtraData(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at);
    void handleExtraFinish(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at);
    void sendVerifyReport(TimePoint at);
    void sendFinalReport(TimePoint at);
    void sendKeyReport(TimePoint at);
    void refuseOutOfOrder(std::uint8_t command, const std::string& what, TimePoint at);

    // Applies the faults for `step` and sends `frame` (or not). Returns the plan
    // with the status actually sent, or nullopt when nothing was sent.
    std::optional<ReplyPlan> reply(FaultStep step, int ordinal, std::uint8_t command, std::uint8_t status,
                                   TimePoint at);
    ReplyPlan planFaults(FaultStep step, int ordinal, std::uint8_t status);
    bool stopByFault(const Fault& fault, const std::string& where);
    void transmit(std::vector<std::uint8_t> frame, const ReplyPlan& plan, TimePoint at);

    DownloadRecord* current();
    RecordFiles* files();
    void note(const std::string& text);
    void endDownload(DownloadOutcome outcome, const std::string& detail);
    void refuse(const std::string& detail);
    void completed(const std::string& detail, TimePoint at);
    void afterDownload(TimePoint at);
    void clearConversation();
    int reach(FaultStep step);

    SessionSettings settings_;
    ChipConfig config_;
    ChipLink& link_;
    HostFrameReader reader_;
    std::vector<bool> spent_;

    Phase phase_ = Phase::AwaitSync;
    TimePoint identitySentAt_{};
    std::optional<TimePoint> reportAt_;
    bool resetPending_ = false;
    std::optional<TimePoint> resetAt_;
    int hostCloses_ = 0;
    std::minstd_rand random_;
    // Off the bus for a reset: resetOfflineMs and a random part of the spread.
    int resetOfflineMs();

    std::vector<DownloadRecord> records_;
    bool recordOpen_ = false;
    std::unique_ptr<RecordFiles> files_;
    std::array<int, 10> reached_{};

    bool signed_ = false;
    bool trailingCrc_ = false;
    std::uint32_t announced_ = 0;
    std::array<std::uint8_t, 32> expectedDigest_{};
    std::unique_ptr<ImageCheck> check_;
    std::optional<OpenArea> area_;
    int extraDataFrames_ = 0;
};

}  // namespace qv::sim
