#pragma once
// Simulated quorvel chips on pseudo-terminals.
//
// Each chip is the boot loader's side of the download conversation on one
// pseudo-terminal, published in a program directory's port table: `ports/COM<n>`
// links to the terminal's slave (`/dev/pts/N`), and `ports/COM<n>.usb` (written
// before the link, removed after it) gives the port a USB identity. Any number of
// chips run on one background thread that polls all of them.
//
// What a chip does:
//  - Ten 0x99 bytes (the sync pattern) while it waits for a host make it send its
//    identity (stage, CSN, timing words, CInfo, ESN, EInfo, app version).
//  - It takes the step-2 frame (stage word + 285-byte key block), the step-3 frame
//    (272-byte parameter block), the data packets (command 4), and on a Q8-series
//    chip (CInfo not 0) the step-6 frames (area header, area data, finish).
//  - Every frame's CRC-16 is checked (failure: status 1 in the reply to that
//    command) and its length against what the command carries (status 2).
//  - The parameter block: CRC-32/MPEG-2 of bytes 0..267 at 268 (status 1), the
//    image length at offset 8 (0 or more than the flash holds: status 2), and the
//    SHA-256 digest at offset 12, checked over the received image in the verify
//    report (status 3).
//  - The verify report (command 5) follows the last data packet's reply on its
//    own, with the status the checks give; on a Q7-series chip (CInfo 0) with an
//    unsigned image the image's last two bytes must be the big-endian CRC-16 of
//    the bytes before them (status 1), and a successful verify is followed by the
//    final report (command 0x10).
//  - Step 6 (Q8 series only): a header's address must be at least 0x01000000 and
//    aligned to 4 KiB (32 KiB for an encrypted area; status 6 otherwise); an area
//    that is written must receive exactly its length in data frames of 1024 bytes
//    but the last (status 2), and its SHA-256 must equal the header's digest
//    (status 3, in the reply to the area's last data frame). The finish frame
//    ends the download.
//
// How the chip reads what it is given (choices where the wire leaves it open):
//  - An image is signed when the key block it receives is not all zero; the
//    parameter block of a signed image is read with the same layout as the one a
//    host builds for an unsigned image (the signature, if any, sits in the check
//    area after the digest and is not verified).
//  - The digest covers the image bytes; on a Q7 chip with an unsigned image it
//    covers the bytes before the trailing CRC-16. An all-zero digest is accepted
//    only from a Q7 chip's unsigned image (the CRC-16 guards it then).
//  - A product-stage chip refuses an unsigned image (status 3 to step 2); the
//    stage word at the head of step 2 must be the chip's own stage (status 3).
//  - A frame that does not fit the conversation (step 3 before step 2, a data
//    packet before step 3, a step-6 frame while a Q7 chip is to send its final
//    report, ...) gets a reply to its own command with status 3, is noted in the
//    download record, and ends the download. Frames while no conversation runs
//    (before the sync pattern) are ignored.
//  - Only an unsigned image on a Q7 chip is followed by the final report; a
//    signed one ends at its verify report.
//  - The step-6 data frame of an empty area that is written (length 0) carries
//    no bytes; the header's digest must then be that of no data.
//  - Status 4 for the key report makes the chip report again; any status but 3
//    and 4 there means the key was not written.
//  - Data packets must be 1024 bytes but the last; a packet that would run past
//    the announced length, or a short one before the end, gets status 2.
//  - A frame left incomplete for `frameGapMs` is dropped and noted.
//  - Key-only download: a Q8 chip in debug stage given a signed image takes the
//    key and parameter blocks only; after acknowledging step 3 it reports the
//    public key written (command 4, status 3) on its own and from then on is in
//    product stage.
//  - After the identity, further sync patterns are the host's leftover sync
//    flood and are ignored for `resyncGuardMs`; later ones (the host started over
//    without having taken the identity) are answered again. Once step 2 has been
//    taken, a sync pattern between frames starts a new conversation. When the
//    host closes the port the conversation is dropped.
//  - A failure status ends the download on the chip too; it then waits for the
//    sync pattern. Status 4 (retransmission) keeps the chip where it was: it
//    expects the same frame again, or sends its verify/final report again.
//  - After a completed download (and after a key-only download) the chip acts as
//    the next chip would: it waits for the sync pattern with its CSN advanced by
//    `csnStep` (a key-only chip keeps its CSN and is in product stage now); a
//    chip USB port also drops off the bus once the host closes the port (or
//    after `resetAfterMs`) and comes back `resetOfflineMs` later.
//  - A chip USB port drops off the bus and comes back whenever the host closes
//    it (`onHostClose`), as a board does that is unplugged and plugged in again:
//    a host that works with chip USB ports closes a port and waits for it to go
//    and come back before each chip. Real ports are less tidy, and so can a
//    simulated one be: it may reset on the first close only and stay after
//    that, drop only `dropAfterCloseMs` after the close, stay off a random
//    time longer (`resetOfflineSpreadMs`), and bounce (come, go and come
//    again) before it stays.
//
// Received data is kept in the chip's download records and, when an output
// directory is given, written to `<out>/chip<index>/<download number>/`:
// `step2.bin` (the step-2 payload: stage word and key block), `step3.bin` (the
// parameter block), `image.bin` (the data packets in order), for each step-6
// area `extra<k>.head` (the header after its sub-command byte: flags, address,
// length, digest) and `extra<k>.bin` (the data), and `summary.txt`.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::sim {

// Chip stage words of the identity.
constexpr std::uint16_t kStageTest = 0x0000;
constexpr std::uint16_t kStageDebug = 0x1111;
constexpr std::uint16_t kStageProduct = 0x7777;
constexpr std::uint16_t kStageScrap = 0xFFFF;

// CInfo words: the chip series.
constexpr std::int16_t kCInfoQ7 = 0;
constexpr std::int16_t kCInfoQ8 = 1;

// What `ports/COM<n>.usb` says about a port.
enum class UsbIdentity {
    None,         // no .usb file: not on USB
    ChipPort,     // the chip's own USB port, 7c5a:6001
    UartAdapter,  // a USB-UART adapter, 0403:6001
};
constexpr const char* kChipUsbId = "7c5a:6001";
constexpr const char* kUartUsbId = "0403:6001";

struct ChipIdentity {
    std::uint16_t stage = kStageDebug;
    // 48 bits, sent as 6 bytes most significant first, so the host shows it as
    // the 12 hex digits of this number. 0: the simulator picks one per chip.
    std::uint64_t csn = 0;
    std::uint16_t debugTiming = 0x0014;  // offset 12: low byte sync ms, high byte multiplier
    std::int16_t cInfo = kCInfoQ8;
    std::array<std::uint8_t, 16> esn{};    // all zero: the simulator picks one per chip
    std::uint16_t productTiming = 0x0014;  // offset 32
    std::int16_t eInfo = 0;
    std::int16_t appVersion = 0x0100;
};

// The places in a download where a fault can strike. Replies are named by the
// step they answer; Verify, Final and KeyReport are the reports the chip sends
// on its own.
enum class FaultStep {
    Identity,  // step 1: the answer to the sync pattern
    Step2,
    Step3,
    Data,         // step 4: the reply to a data packet
    Verify,       // step 5
    ExtraHeader,  // step 6, sub-command 1
    ExtraData,    // step 6, sub-command 2
    ExtraFinish,  // step 6, sub-command 3
    Final,        // step 0x10
    KeyReport,    // the key-only download's "public key written" report
};

struct FaultPoint {
    FaultStep step = FaultStep::Identity;
    // The n-th time the step is reached within one download, from 1 (for Data:
    // the n-th data packet taken; for ExtraData: the n-th step-6 data frame).
    // 0: every time.
    int ordinal = 0;
};

enum class FaultAction {
    Status,      // reply with `status` instead of the status the checks give
    CorruptCrc,  // reply with a wrong CRC-16
    Garbage,     // send `garbage` right before the reply
    Delay,       // hold the reply back `delayMs` longer
    Silence,     // send nothing more and ignore everything until the next sync pattern
    Disconnect,  // close the terminal (the host sees a hang-up); the link stays,
                 // leading nowhere, and points at a new terminal after
                 // `reconnectMs` (< 0: never)
    UsbReset,    // take the port off the bus; publish it again after `offlineMs`
};

struct Fault {
    FaultPoint at;
    FaultAction action = FaultAction::Status;
    bool always = false;  // false: strikes once, the first time `at` is reached
    std::uint8_t status = 0;
    std::vector<std::uint8_t> garbage{0x12, 0x34, 0x56};
    int delayMs = 0;
    int reconnectMs = -1;
    int offlineMs = 500;
    // The COM number a Disconnect or UsbReset comes back under: 0 the same,
    // -1 the lowest free one from the simulator's first COM number other than
    // the one it had.
    int comAfter = 0;
};

// Parses one fault written as comma-separated words, e.g.
//   "at=step4#3,status=1"   "at=step5,status=3,always"   "at=step2,crc"
//   "at=step3,garbage=12:34:56"   "at=step4#10,silence"   "at=step2,delay=300"
//   "at=step4#5,disconnect,reconnect=500"   "at=step6.2,reset,offline=800,com=12"
// Steps: step1 step2 step3 step4 step5 step6.1 step6.2 step6.3 step10 key, each
// optionally followed by #n. Throws std::invalid_argument with a readable text.
Fault parseFault(const std::string& text);

// What a chip's port does when the host closes it.
enum class OnHostClose {
    Auto,       // Reset for a chip USB port, Stay otherwise
    Stay,       // stays on the bus; only a finished download may reset it (AfterDownload)
    Reset,      // drops off the bus and comes back `resetOfflineMs` later, as a chip
                // that was unplugged and plugged in again (or replaced, after a download)
    FirstOnly,  // Reset the first time the host closes the port, Stay after that
};

enum class AfterDownload {
    Auto,       // UsbReset for a chip USB port, AwaitSync otherwise
    AwaitSync,  // stay on the port and wait for the sync pattern
    UsbReset,   // drop off the bus and come back (as the next chip)
};

struct ChipConfig {
    int com = 0;  // 0: the lowest free number from the simulator's first COM number
    UsbIdentity usb = UsbIdentity::ChipPort;
    std::string usbId;  // "vvvv:pppp" written instead of the one `usb` implies
    ChipIdentity identity;

    std::uint64_t csnStep = 1;  // added to the CSN after each completed download
    bool keyOnlyInDebugStage = true;
    std::uint32_t flashSize = 8u << 20;  // largest image length the chip takes

    // Pacing: 0 baud is unpaced. Otherwise bytes are taken in and given out no
    // faster than this rate carries them (10 bits a byte), and a reply starts
    // no sooner than `turnaroundUs` after the frame it answers.
    long baud = 0;
    int turnaroundUs = 0;

    int verifyDelayMs = 0;       // from the last packet's reply to the verify report
    int finalReportDelayMs = 0;  // from the verify report to the final report
    int keyReportDelayMs = 0;    // from the step-3 reply to the key report
    int reportRepeatMs = 50;     // a report answered with status 4 comes again after this

    OnHostClose onHostClose = OnHostClose::Auto;
    AfterDownload afterDownload = AfterDownload::Auto;
    int resetAfterMs = -1;  // < 0: a finished chip USB port waits for the host to close it
    int resetOfflineMs = 300;
    int resetOfflineSpreadMs = 0;  // each reset stays off up to this much longer, at random
    int resetComAfter = 0;         // as Fault::comAfter
    int dropAfterCloseMs = 0;      // a reset on the host's close drops the port this much later
    // After a reset the port comes back, stays `bounceUpMs` (its chip not
    // answering yet) and goes again, `bounces` times, before it comes to stay.
    int bounces = 0;
    int bounceUpMs = 30;

    int resyncGuardMs = 200;
    int frameGapMs = 100;

    std::vector<Fault> faults;
};

enum class DownloadOutcome {
    InProgress,
    Completed,   // the last reply of a successful download was sent
    KeyWritten,  // key-only download: the public key was reported written
    Refused,     // the chip sent a failure status
    Abandoned,   // the host went away or started over, or a fault ended it
};
const char* outcomeName(DownloadOutcome outcome);

struct ExtraArea {
    std::vector<std::uint8_t> header;  // the 42 bytes after the sub-command
    bool eraseOnly = false;
    bool encrypted = false;
    std::uint32_t startAddress = 0;
    std::uint32_t length = 0;
    std::array<std::uint8_t, 32> digest{};
    std::vector<std::uint8_t> data;  // empty unless SimOptions::keepData
    std::uint32_t received = 0;
    bool digestMatches = false;
};

struct DownloadRecord {
    int number = 0;   // 1-based, per chip: one per identity the chip sent
    std::string csn;  // 12 lowercase hex digits
    std::uint16_t stage = 0;
    std::int16_t cInfo = 0;
    std::string port;        // "COM3"
    int identitiesSent = 0;  // more than 1 when the host asked again before step 2
    bool signedImage = false;
    std::vector<std::uint8_t> step2Payload;    // stage word + key block (287 bytes)
    std::vector<std::uint8_t> parameterBlock;  // 272 bytes
    bool eraseAll = false;
    std::uint32_t announcedLength = 0;
    std::uint32_t imageReceived = 0;
    std::vector<std::uint8_t> image;  // empty unless SimOptions::keepData
    int packets = 0;
    std::optional<std::uint8_t> verifyStatus;
    std::optional<std::uint8_t> finalStatus;
    std::vector<ExtraArea> extraAreas;
    DownloadOutcome outcome = DownloadOutcome::InProgress;
    std::string detail;              // why it ended, in words
    std::vector<std::string> notes;  // protocol violations seen
    std::string outputDirectory;     // where the files went; empty if none
};

struct SimOptions {
    std::string programDir;  // the port table is `<programDir>/ports/`, created if missing
    int firstCom = 3;
    std::string outputDir;  // empty: nothing is written to files
    bool keepData = true;   // keep received image and area bytes in the records
    // Called on the simulator's thread, with its lock held, for each event of a
    // chip ("rx step02 L=289", "tx step02 status 0", ...); it must not call
    // back into the ChipSim.
    std::function<void(int chip, const std::string& line)> trace;
};

class SimEngine;

class ChipSim {
public:
    explicit ChipSim(SimOptions options);
    ~ChipSim();  // stop()
    ChipSim(const ChipSim&) = delete;
    ChipSim& operator=(const ChipSim&) = delete;

    // Before start(). Returns the chip's index.
    int addChip(ChipConfig config);
    // Publishes every chip's port, then runs the chips on a background thread.
    // Throws std::runtime_error (with the reason) when a port cannot be made.
    void start();
    // Removes every port (link first, then .usb) and ends the thread.
    void stop();

    // Any thread, while running.
    int chipCount() const;
    int comNumber(int chip) const;           // 0 while off the bus
    std::string portName(int chip) const;    // "COM3"; empty while off the bus
    std::string devicePath(int chip) const;  // "/dev/pts/7"; empty while off the bus
    std::uint64_t currentCsn(int chip) const;
    std::uint16_t currentStage(int chip) const;
    void addFault(int chip, Fault fault);
    // Unplugs the chip's port now, as a UsbReset fault does (the link goes,
    // then the .usb file), and plugs it in again after `offlineMs` (< 0: not
    // before stop()) as COM `comAfter` (see Fault::comAfter).
    void replug(int chip, int offlineMs, int comAfter = 0);
    // Holds the chips' thread for the time, as a loaded machine may.
    void stall(std::chrono::milliseconds time);

    std::vector<DownloadRecord> downloads(int chip) const;
    std::vector<std::string> events(int chip) const;  // the trace lines of the chip

    // The number of times the chip's port was published: 1 after start(), one
    // more each time it comes back after a reset or a disconnect.
    std::uint64_t publications(int chip) const;
    bool hostHasPortOpen(int chip) const;

    // Wait until the chip has `count` downloads that have ended.
    bool waitForDownloads(int chip, std::size_t count, std::chrono::milliseconds timeout) const;
    // Wait until the chip is on the bus with publications() above `previous`.
    bool waitForPublication(int chip, std::uint64_t previous, std::chrono::milliseconds timeout) const;

private:
    std::unique_ptr<SimEngine> engine_;
};

}  // namespace qv::sim
