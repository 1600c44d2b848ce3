// The protocol of one channel, driven by random chip replies: the target
// plays the chip and the batch around the channel's session, on a virtual
// clock. It hands the session the replies the input describes and the
// timers' ticks, and checks every byte the session sends.
//
// Input: byte 0 chooses the image (bits 0-2: .bin, .hex, .sig, .sigx,
// .sigx_1), an extra file in the settings (bit 3), the erase check box (bit
// 4) and the repeat guard (bit 5). Then one reply each: a byte naming the
// command (bits 0-2: 1, 2, 3, 4, 5, 6, 0x10, 4), a wrong check value (bit 3),
// the time that passes afterwards (bits 4-5: 0, 10, 100 or 6,000 ms) and an
// empty payload (bit 7); then the status byte, or for an identity the stage
// and series byte, the timing byte and a CSN byte.
//
// Every byte the tool sends must belong to a well-formed frame: the sync
// pattern or a 0x55 frame of a command and length the tool sends, with a
// correct check value. Each frame must be one the last reply can lead to
// (a step-2 frame after an identity, a data packet after a step-3 or
// data-packet reply, ...), and its content must be the right one: the
// chip's stage and the key block in step 2, the parameter block in step 3,
// the image's bytes packet after packet (each packet the same as the last or
// the next one), and the extra areas in list order.
//
// The session is handed image objects built and loaded once per image and
// series: loading an image is the image parsers' (their own fuzz targets
// cover it), and doing it again at every identity took most of the time.
#include "fuzz/fuzz_support.h"

#include "config/extra_files.h"
#include "engine/channel_session.h"
#include "engine/serial_ex.h"
#include "image/file_format.h"
#include "image/sha256.h"
#include "image/text_helpers.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/chip_frames.h"
#include "support/image_files.h"
#include "text/ui_text.h"
#include "wire/crc.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace {

using qv::fuzz::Bytes;
using qv::fuzz::check;
using Span = std::span<const std::uint8_t>;

constexpr int kCom = 3;
constexpr std::uint64_t kSyncPeriodMs = 10;
constexpr std::uint64_t kWatchdogPeriodMs = 100;
constexpr std::uint64_t kReplyTimeOutMs = 5000;
constexpr std::uint64_t kGapMs = 1000;
constexpr std::size_t kApplicationSize = 2500;  // three packets
constexpr std::uint8_t kReplyCommands[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x04};
constexpr std::uint64_t kAdvanceMs[] = {0, 10, 100, 6000};
constexpr std::uint16_t kStages[] = {0x0000, 0x1111, 0x7777, 0xFFFF};
constexpr std::int16_t kSeries[] = {0, 1, 2, -1};
constexpr int kLongestScript = 64;

enum class Kind { Bin, Hex, Sig, Sigx, Sigx1 };
constexpr const char* kImageNames[] = {"app.bin", "hexapp.hex", "app.sig", "app.sigx", "app.sigx_1"};

// An extra area as the container places it, and the step-6 header the tool
// must send for it.
struct Area : qv::test::ExtraPart {
    Bytes header = {};  // the step-6 header's payload (madeHeader)

    Bytes madeHeader() const {
        Bytes h{0x01, eraseOnly, encrypted};
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(startAddress >> (8 * i)));
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        const qv::Sha256Digest digest = qv::sha256(content.data(), content.size());
        h.insert(h.end(), digest.begin(), digest.end());
        return h;
    }
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 1024 * 13 + seed);
    return bytes;
}

std::string hexFile(const Bytes& data) {
    std::string text;
    const auto record = [&text](std::uint16_t offset, std::uint8_t type, const Bytes& bytes) {
        static const char* const digits = "0123456789ABCDEF";
        Bytes all{static_cast<std::uint8_t>(bytes.size()), static_cast<std::uint8_t>(offset >> 8),
                  static_cast<std::uint8_t>(offset & 0xFF), type};
        all.insert(all.end(), bytes.begin(), bytes.end());
        std::uint8_t sum = 0;
        for (std::uint8_t b : all) sum = static_cast<std::uint8_t>(sum + b);
        all.push_back(static_cast<std::uint8_t>(-sum));
        text += ':';
        for (std::uint8_t b : all) {
            text += digits[b >> 4];
            text += digits[b & 15];
        }
        text += '\n';
    };
    record(0, 0x04, {0x01, 0x00});
    for (std::size_t at = 0; at < data.size(); at += 16) {
        record(static_cast<std::uint16_t>(0x0200 + at), 0x00,
               Bytes(data.begin() + static_cast<long>(at),
                     data.begin() + static_cast<long>(std::min(at + 16, data.size()))));
    }
    record(0, 0x01, {});
    return text;
}

Bytes withCrc16(Bytes data) {
    const std::uint16_t crc = qv::crc16(data.data(), data.size());
    data.push_back(static_cast<std::uint8_t>(crc >> 8));
    data.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return data;
}

// What stays for the whole run: the images and the extra areas.
struct Fixture {
    std::string dir;
    Bytes application = pattern(kApplicationSize, 3);
    // What a Q7 chip is sent of an unsigned image: its bytes and their
    // CRC-16, high byte first.
    Bytes applicationWithCrc = withCrc16(application);
    Bytes signedImage = qv::test::signedFile(application);
    Area iniArea{{0, 0, 0x01010000, 1100, pattern(1100, 9)}};
    std::vector<Area> containerAreas{{{0, 0, 0x01030000, 1500, pattern(1500, 7)}}, {{1, 0, 0x01040000, 0x2000, {}}}};
    // The extra areas of the settings, without and with the configured one.
    qv::ExtraFileList configured[2];

    Fixture() : dir(qv::fuzz::scratchDirectory()) {
        qv::setProgramDirectory(dir);
        qv::useChinese = false;
        qv::fuzz::writeWholeFile(dir + kImageNames[0], application);
        qv::fuzz::writeWholeFile(dir + kImageNames[1], hexFile(application));
        qv::fuzz::writeWholeFile(dir + kImageNames[2], signedImage);
        qv::fuzz::writeWholeFile(dir + kImageNames[3], signedImage);
        const std::vector<qv::test::ExtraPart> parts(containerAreas.begin(), containerAreas.end());
        qv::fuzz::writeWholeFile(dir + kImageNames[4], qv::test::containerFile(application, parts));
        qv::fuzz::writeWholeFile(dir + "param.bin", iniArea.content);

        const std::string ini = dir + "settings.ini";
        qv::fuzz::writeWholeFile(ini,
                                 "[MainConfig Setting]\nExtraDownloadFile1Info=" + dir + "param.bin|0|0|1010000|0\n");
        configured[1].loadExtraFiles(ini);
        check(configured[1].size() == 1, "the configured extra area did not load");
        iniArea.header = iniArea.madeHeader();
        for (Area& area : containerAreas) area.header = area.madeHeader();
    }

    // The image object for a chip of `series`: Q7 (0) or any other, as the
    // image classes tell them apart.
    std::shared_ptr<qv::BaseFileFormatInterface> loadedImage(const std::string& path, int series) {
        std::shared_ptr<qv::BaseFileFormatInterface>& held = images[{path, series == 0}];
        if (!held) {
            std::shared_ptr<qv::BaseFileFormatInterface> image = qv::createImage(path, series);
            image->loadFile(path);
            held = std::move(image);
        }
        return held;
    }
    std::map<std::pair<std::string, bool>, std::shared_ptr<qv::BaseFileFormatInterface>> images;
};

Fixture& fixture() {
    static Fixture* made = new Fixture();
    return *made;
}

enum class FrameKind { Sync, Step2, Step3, Data, ExtraHeader, ExtraData, ExtraFinish };

// A set of frame kinds, one bit each.
using FrameKinds = unsigned;
constexpr FrameKinds kindsOf(std::initializer_list<FrameKind> kinds) {
    FrameKinds bits = 0;
    for (FrameKind kind : kinds) bits |= 1u << static_cast<unsigned>(kind);
    return bits;
}

FrameKinds framesAfter(std::uint8_t reply) {
    switch (reply) {
        case 0x01: return kindsOf({FrameKind::Step2});
        case 0x02: return kindsOf({FrameKind::Step2, FrameKind::Step3});
        case 0x03: return kindsOf({FrameKind::Step3, FrameKind::Data});
        case 0x04: return kindsOf({FrameKind::Data});
        case 0x05: return kindsOf({FrameKind::ExtraHeader, FrameKind::ExtraFinish});
        case 0x06: return kindsOf({FrameKind::ExtraHeader, FrameKind::ExtraData, FrameKind::ExtraFinish});
        default: return 0;
    }
}

// The chip's view of one run: what it expects of the tool's frames.
class Checker {
public:
    Checker(const Fixture& f, Kind kind, bool iniArea, bool eraseAll) : f_(f), kind_(kind), eraseAll_(eraseAll) {
        if (iniArea) areas_.push_back(&f.iniArea);
        if (kind == Kind::Sigx1) {
            for (const Area& area : f.containerAreas) areas_.push_back(&area);
        }
    }

    void identity(std::uint16_t stage, std::int16_t series) {
        stage_ = stage;
        series_ = series;
    }

    // A step-3 reply that came while the step-3 frame still waited for its
    // send delay: the state says step 3, so the data may follow without it.
    void step3ReplyBeforeItsFrame() {
        if (packet_ < 0) {
            packet_ = 0;
            area_ = -1;
        }
    }

    // Frames the tool sent while the reply's handling and the time after it
    // ran; `allowed` is what the replies since the last quiet moment lead to.
    void take(const Bytes& bytes, FrameKinds allowed) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        std::size_t at = 0;
        while (at < pending_.size()) {
            const std::size_t left = pending_.size() - at;
            const std::uint8_t* p = pending_.data() + at;
            if (p[0] == 0x99) {
                if (left < 10) break;
                check(std::all_of(p, p + 10, [](std::uint8_t b) { return b == 0x99; }), "a broken sync pattern");
                at += 10;
                continue;
            }
            if (p[0] != 0x55) check(false, "a byte outside any frame: " + std::to_string(p[0]));
            if (left < 4) break;
            const std::size_t length = p[2] | (p[3] << 8);
            if (left < length + 4) break;
            at += length + 4;
            checkFrame(Span(p, length + 4), allowed);
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
    }

private:
    const Bytes& imageData() const {
        const bool unsignedImage = kind_ == Kind::Bin || kind_ == Kind::Hex;
        return unsignedImage && series_ == 0 ? f_.applicationWithCrc : f_.application;
    }

    bool signedImage() const { return kind_ != Kind::Bin && kind_ != Kind::Hex; }

    void checkFrame(Span frame, FrameKinds allowed) {
        const std::size_t length = frame.size() - 4;
        check(length >= 2, "a frame too short for its check value");
        const std::uint16_t crc = qv::crc16(frame.data(), length + 2);
        check(frame[length + 2] == (crc & 0xFF) && frame[length + 3] == (crc >> 8), "a frame with a wrong check value");
        const std::uint8_t command = frame[1];
        const Span payload = frame.subspan(4, length - 2);
        FrameKind kind = FrameKind::Sync;
        switch (command) {
            case 0x02:
                kind = FrameKind::Step2;
                check(length == 0x0121, "a step-2 frame of the wrong length");
                check((payload[0] | (payload[1] << 8)) == stage_, "step 2 does not carry the chip's stage");
                if (signedImage()) {
                    check(std::equal(payload.begin() + 2, payload.end(), f_.signedImage.begin() + 6),
                          "step 2 does not carry the signed file's record 1");
                } else {
                    check(std::all_of(payload.begin() + 2, payload.end(), [](std::uint8_t b) { return b == 0; }),
                          "step 2 of an unsigned image is not all zero");
                }
                packet_ = -1;
                break;
            case 0x03: {
                kind = FrameKind::Step3;
                check(length == 0x0112, "a step-3 frame of the wrong length");
                if (signedImage()) {
                    check(std::equal(payload.begin(), payload.end(), f_.signedImage.begin() + 297),
                          "step 3 does not carry the signed file's record 2");
                } else {
                    const std::uint32_t blockCrc = payload[268] | (payload[269] << 8) | (payload[270] << 16) |
                                                   (static_cast<std::uint32_t>(payload[271]) << 24);
                    check(blockCrc == qv::crc32Mpeg2(payload.data(), 268), "step 3 with a wrong block CRC-32");
                    check(payload[7] == (eraseAll_ ? 0xF0 : 0x00), "step 3 does not carry the erase choice");
                    const std::uint32_t announced = payload[8] | (payload[9] << 8) | (payload[10] << 16) |
                                                    (static_cast<std::uint32_t>(payload[11]) << 24);
                    check(announced == imageData().size(), "step 3 announces another image length");
                }
                packet_ = 0;
                area_ = -1;
                break;
            }
            case 0x04: {
                kind = FrameKind::Data;
                check(packet_ >= 0, "a data packet before the step-3 frame");
                const Bytes& data = imageData();
                const auto carries = [&](int k) {
                    const std::size_t at = static_cast<std::size_t>(k - 1) * 1024;
                    return k >= 1 && at < data.size() &&
                           payload.size() == std::min<std::size_t>(1024, data.size() - at) &&
                           std::equal(payload.begin(), payload.end(), data.begin() + static_cast<long>(at));
                };
                if (carries(packet_ + 1)) {
                    ++packet_;
                } else if (!carries(packet_)) {
                    check(false, "data packet out of order after packet " + std::to_string(packet_));
                }
                break;
            }
            case 0x06:
                check(!payload.empty(), "a step-6 frame without its sub-command");
                checkExtraFrame(payload, kind);
                break;
            default: check(false, "a frame of command " + std::to_string(command));
        }
        if ((allowed & kindsOf({kind})) == 0) {
            check(false, "frame of command " + std::to_string(command) + " after a reply it does not answer");
        }
    }

    void checkExtraFrame(Span payload, FrameKind& kind) {
        check(packet_ >= 0 && static_cast<std::size_t>(packet_) * 1024 >= imageData().size(),
              "step 6 before the whole image");
        switch (payload[0]) {
            case 0x01: {
                kind = FrameKind::ExtraHeader;
                check(payload.size() == 43, "a step-6 header of the wrong length");
                const auto is = [&](int index) {
                    if (index < 0 || static_cast<std::size_t>(index) >= areas_.size()) return false;
                    const Bytes& header = areas_[static_cast<std::size_t>(index)]->header;
                    return std::equal(payload.begin(), payload.end(), header.begin(), header.end());
                };
                if (is(area_ + 1) && (area_ < 0 || areaDone())) {
                    ++area_;
                    sent_ = 0;
                    lastPiece_ = 0;
                } else {
                    check(is(area_) && sent_ == 0, "a step-6 header out of order");
                }
                break;
            }
            case 0x02: {
                kind = FrameKind::ExtraData;
                check(area_ >= 0, "step-6 data before its header");
                const Area& area = *areas_[static_cast<std::size_t>(area_)];
                const Span piece = payload.subspan(1);
                const auto at = [&](std::uint32_t offset) {
                    return offset + piece.size() <= area.content.size() && piece.size() <= 1024 &&
                           std::equal(piece.begin(), piece.end(), area.content.begin() + offset);
                };
                check(area.eraseOnly == 0, "step-6 data for an area that is only erased");
                if (!areaDone() && at(sent_) && (piece.size() == 1024 || sent_ + piece.size() == area.length)) {
                    lastPiece_ = static_cast<std::uint32_t>(piece.size());
                    sent_ += lastPiece_;
                } else {
                    check(lastPiece_ != 0 && piece.size() == lastPiece_ && at(sent_ - lastPiece_),
                          "step-6 data out of order");
                }
                break;
            }
            case 0x03:
                kind = FrameKind::ExtraFinish;
                check(payload.size() == 1, "a step-6 finish frame of the wrong length");
                check(static_cast<std::size_t>(area_ + 1) == areas_.size() && (area_ < 0 || areaDone()),
                      "the finish frame before every extra area");
                break;
            default: check(false, "a step-6 frame of sub-command " + std::to_string(payload[0]));
        }
    }

    bool areaDone() const {
        const Area& area = *areas_[static_cast<std::size_t>(area_)];
        return area.eraseOnly != 0 || sent_ >= area.length;
    }

    const Fixture& f_;
    Kind kind_;
    bool eraseAll_;
    std::vector<const Area*> areas_;
    std::uint16_t stage_ = 0;
    std::int16_t series_ = 0;
    int packet_ = -1;  // last packet sent; -1 before the step-3 frame
    int area_ = -1;
    std::uint32_t sent_ = 0;
    std::uint32_t lastPiece_ = 0;
    Bytes pending_;
};

// The batch around the one channel, as far as the frames it sends depend
// on it: its timers on a virtual clock, the repeat guard, the pause after a
// success and the sync phase after every end.
class Channel {
public:
    Channel(Fixture& f, Kind kind, bool iniArea, bool eraseAll, bool repeatGuard)
        : extras_(f.configured[iniArea ? 1 : 0]),
          eraseAll_(eraseAll),
          repeatGuard_(repeatGuard),
          loadImage_([&f](const std::string& path, int series) { return f.loadedImage(path, series); }) {
        engine_.imagePath = f.dir + kImageNames[static_cast<int>(kind)];
        startSyncPhase();
    }

    qv::SessionContext context() {
        return qv::SessionContext{kCom, engine_, extras_, extraLock_, eraseAll_, false, loadImage_};
    }

    void reply(const Bytes& frame) {
        if (active_) carryOut(session_.onFrame(frame, context()));
    }

    // Lets `ms` pass, the timers firing in order.
    void advance(std::uint64_t ms) {
        const std::uint64_t until = now_ + ms;
        for (;;) {
            std::optional<std::uint64_t>* next = nullptr;
            for (auto* timer : {&syncAt_, &delayedAt_, &watchdogAt_, &gapAt_}) {
                if (*timer && **timer <= until && (next == nullptr || **timer < **next)) next = timer;
            }
            if (next == nullptr) break;
            now_ = **next;
            next->reset();
            if (next == &syncAt_) {
                syncTicks(until);
            } else if (next == &delayedAt_) {
                carryOut(session_.onSendDelayEnded());
            } else if (next == &watchdogAt_) {
                carryOut(session_.onReplyTimeOut(kCom));
            } else {
                startSyncPhase();
            }
        }
        now_ = until;
    }
    // What the session wrote since the last clearSent().
    const Bytes& sent() const { return sent_; }
    void clearSent() { sent_.clear(); }

    const qv::ChannelSession& session() const { return session_; }

private:
    void startSyncPhase() {
        session_.startSyncPhase();
        active_ = true;
        delayedAt_.reset();
        syncAt_ = now_ + kSyncPeriodMs;
    }

    // The sync timer ticks now. While nothing else is due, a channel in its
    // sync phase only sends the same pattern again at each tick: the ticks
    // up to `until` or the next other timer are passed over at once, their
    // patterns being the one just checked.
    void syncTicks(std::uint64_t until) {
        carryOut(session_.onSyncTick());
        if (!session_.awaitingHandshake()) return;
        std::uint64_t last = until;
        for (auto* timer : {&delayedAt_, &watchdogAt_, &gapAt_}) {
            if (*timer && **timer < last) last = **timer;
        }
        if (last > now_) now_ += (last - now_) / kSyncPeriodMs * kSyncPeriodMs;
        syncAt_ = now_ + kSyncPeriodMs;
    }

    void endDownload() {
        session_.end();
        delayedAt_.reset();
        watchdogAt_.reset();
    }

    void carryOut(const qv::SessionActions& actions) {
        using K = qv::SessionAction::Kind;
        for (const qv::SessionAction& a : actions) {
            switch (a.kind) {
                case K::Write: sent_.insert(sent_.end(), a.bytes.begin(), a.bytes.end()); break;
                case K::Send:
                    sent_.insert(sent_.end(), a.bytes.begin(), a.bytes.end());
                    // The watchdog ticks every 100 ms from the send; the
                    // first tick past the time-out is the one that acts.
                    watchdogAt_ = now_ + (kReplyTimeOutMs / kWatchdogPeriodMs + 1) * kWatchdogPeriodMs;
                    break;
                case K::SendAfter: delayedAt_ = now_ + static_cast<std::uint64_t>(a.value); break;
                case K::CancelDelayedSend: delayedAt_.reset(); break;
                case K::StopWatchdog: watchdogAt_.reset(); break;
                case K::StopSyncTimer: syncAt_.reset(); break;
                case K::ChipIdentified:
                    if (repeatGuard_ && qv::equalsNoCase(session_.csn(), lastCsn_)) {
                        startSyncPhase();
                        break;
                    }
                    if (session_.image()) {
                        for (const qv::ExtraFileEntry& entry : session_.image()->extraFiles) {
                            extras_.addExtraFile(entry);
                        }
                    }
                    carryOut(session_.beginDownload());
                    break;
                case K::KeyWritten: startSyncPhase(); break;
                case K::Succeeded:
                    lastCsn_ = session_.csn();
                    endDownload();
                    gapAt_ = now_ + kGapMs;
                    break;
                case K::Failed:
                case K::TimedOut:
                    endDownload();
                    startSyncPhase();
                    if (a.value != 0) active_ = false;
                    break;
                default: break;  // logs, counts and rows: no frame depends on them
            }
        }
    }

    qv::DownloadEngine engine_;
    qv::ExtraFileList extras_;
    std::mutex extraLock_;
    bool eraseAll_;
    bool repeatGuard_;
    qv::ImageLoader loadImage_;
    qv::ChannelSession session_;
    bool active_ = true;
    std::string lastCsn_;
    std::uint64_t now_ = 0;
    std::optional<std::uint64_t> syncAt_, delayedAt_, watchdogAt_, gapAt_;
    Bytes sent_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    qv::fuzz::InputReader input(data, size);
    const std::uint8_t setup = input.byte();
    const Kind kind = static_cast<Kind>((setup & 7) % 5);
    const bool iniArea = (setup & 8) != 0;
    const bool eraseAll = (setup & 16) != 0;

    qv::VirtualClock clock;
    qv::setTickClock(&clock);
    {
        Channel channel(f, kind, iniArea, eraseAll, (setup & 32) != 0);
        Checker checker(f, kind, iniArea, eraseAll);
        FrameKinds delayed = 0;
        channel.advance(10);  // the first sync pattern, which the chip answers
        checker.take(channel.sent(), kindsOf({FrameKind::Sync}));
        channel.clearSent();
        Bytes payload;
        Bytes reply;
        for (int op = 0; op < kLongestScript && !input.empty(); ++op) {
            const std::uint8_t what = input.byte();
            const std::uint8_t command = kReplyCommands[what & 7];
            payload.clear();
            if (command == 0x01) {
                const std::uint8_t identity = input.byte();
                const std::uint8_t timing = input.byte();
                const std::uint8_t csn = input.byte();
                const std::uint16_t stage = kStages[identity & 3];
                const std::int16_t series = kSeries[(identity >> 2) & 3];
                const std::uint16_t timingWord = static_cast<std::uint16_t>(timing | ((identity >> 4) << 8));
                checker.identity(stage, series);
                payload = qv::test::identityPayload(
                    {stage, {0, 0x11, 0x22, 0x33, 0x44, csn}, timingWord, series, timingWord, 0, 0x0100});
            } else {
                payload.push_back(input.byte());
            }
            if ((what & 0x80) != 0) payload.clear();
            qv::test::writeChipFrame(reply, command, payload);
            if ((what & 0x08) != 0) {
                // A wrong check value.
                reply[reply.size() - 2] ^= 0x01;
                reply.back() ^= 0x01;
            }

            if (command == 0x03 && (delayed & kindsOf({FrameKind::Step3})) != 0) checker.step3ReplyBeforeItsFrame();
            const FrameKinds after = framesAfter(command);
            const FrameKinds allowed = delayed | kindsOf({FrameKind::Sync}) | after;
            channel.reply(reply);
            const std::uint64_t advance = kAdvanceMs[(what >> 4) & 3];
            channel.advance(advance);
            clock.advance(advance);
            checker.take(channel.sent(), allowed);
            channel.clearSent();
            // The frames of steps 2 and 3 go out after the chip's send
            // delay, up to 100 ms: until then they may follow later replies.
            if (advance >= 100) {
                delayed = 0;
            } else if (command == 0x01 || command == 0x02) {
                delayed |= after;
            }
        }
    }
    qv::setTickClock(nullptr);
    return 0;
}
