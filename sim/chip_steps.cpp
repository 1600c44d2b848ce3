// The steps of a download as the chip takes them: identity, key block,
// parameter block, data packets, its own reports, and the step-6 areas.
#include "sim/chip_session.h"

#include "sim/sim_format.h"
#include "sim/wire.h"
#include "wire/crc.h"

#include <algorithm>

namespace qv::sim {

namespace {

using std::chrono::milliseconds;

// Also true for size zero, since all_of holds on an empty range. handleKeyBlock uses it to tell a
// signed key block from an unsigned one, and sendVerifyReport uses it to tell a parameter block
// with no digest.
bool allZero(const std::uint8_t* data, std::size_t size) {
    return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

// Step-6 areas: at or above 16 MiB, on a 4 KiB boundary, 32 KiB when encrypted.
bool areaAddressValid(std::uint32_t address, bool encrypted) {
    // 0x01000000 is 16 MiB, and no area may start below it. Example: 0x01001000 passes for a plain
    // area but fails for an encrypted one, because 0x1000 is not a multiple of 0x8000.
    if (address < 0x01000000u) return false;
    return address % (encrypted ? 0x8000u : 0x1000u) == 0;
}

// A reply status the host answers by sending the same data frame again.
bool dataStatusRepeats(std::uint8_t status) {
    // A CRC, length or verify error ends the download through refuse. Any other non-OK status,
    // such as one a fault plans, leaves the chip waiting for the same packet again.
    return status != kStatusOk && status != kStatusCrc && status != kStatusLength && status != kStatusVerify;
}

}  // namespace

// newRecord opens a fresh record and zeroes the per-step counts that fault ordinals are measured
// against. Without it, the identity is sent again inside the download already open.
void ChipSession::startConversation(TimePoint at, bool newRecord) {
    if (newRecord) reached_.fill(0);
    // reach gives the number of times this step has been reached, so a fault at identity#2 can hit
    // only the second identity.
    const int ordinal = reach(FaultStep::Identity);
    const ReplyPlan plan = planFaults(FaultStep::Identity, ordinal, 0);
    if (plan.stop != nullptr) {
        // A chip that does not answer at all leaves no download behind.
        if (!newRecord) endDownload(DownloadOutcome::Abandoned, "no answer to the sync pattern");
        stopByFault(*plan.stop, "identity");
        return;
    }
    if (newRecord) {
        DownloadRecord record;
        // Record numbers start at 1 and follow the order in which records were opened.
        record.number = static_cast<int>(records_.size()) + 1;
        record.csn = csnText(config_.identity.csn);
        record.stage = config_.identity.stage;
        record.cInfo = config_.identity.cInfo;
        record.port = link_.portName();
        records_.push_back(std::move(record));
        recordOpen_ = true;
        // Called only when a new record opens, so a repeated identity inside an open download
        // skips it.
        clearConversation();
    }
    // Counted for every identity sent while a record is open, first or repeated.
    if (DownloadRecord* record = current()) ++record->identitiesSent;
    transmit(identityFrame(config_.identity), plan, at);
    link_.trace("tx identity, CSN " + csnText(config_.identity.csn));
    // The send time includes the delay the fault plan adds to this reply.
    identitySentAt_ = at + milliseconds(plan.delayMs);
    phase_ = Phase::Identified;
}

void ChipSession::handleKeyBlock(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at) {
    const int ordinal = reach(FaultStep::Step2);
    // length is the frame's L field: the frame size minus the lead, the command and the two length
    // bytes. It covers the payload and the two CRC bytes, which is why payloadSize is two less.
    // The reader passes only frames whose L is at least 3.
    const std::size_t length = frame.size() - 4;
    const std::size_t payloadSize = length - 2;
    const std::uint8_t* payload = frame.data() + 4;
    // The image counts as signed when any byte after the two-byte stage word is nonzero. A payload
    // of two bytes or fewer is never signed.
    const bool isSigned = payloadSize > 2 && !allZero(payload + 2, payloadSize - 2);
    std::uint8_t status = kStatusOk;
    std::string why;
    // Only the first failing check sets the status, tried in this order: the CRC; then L, which
    // must cover the stage word, the key block and the CRC; then the stage word against the chip's
    // stage; then a product-stage chip's demand for a signed block.
    if (!crcOk) {
        status = kStatusCrc;
        why = "bad CRC";
    } else if (length != 2 + 2 + kKeyBlockSize) {
        status = kStatusLength;
        why = format("L=%zu", length);
    } else if (readLe16(payload) != config_.identity.stage) {
        status = kStatusVerify;
        why = format("stage word 0x%04x, the chip is in 0x%04x", readLe16(payload), config_.identity.stage);
    } else if (config_.identity.stage == kStageProduct && !isSigned) {
        status = kStatusVerify;
        why = "unsigned image for a product-stage chip";
    }
    if (!why.empty()) note("step 2: " + why);
    // reply may swap the computed status for one a fault plans, and the rest of the handler
    // follows the planned status. Without a plan nothing more is done.
    const std::optional<ReplyPlan> plan = reply(FaultStep::Step2, ordinal, kCmdKeyBlock, status, at);
    if (!plan) return;
    // A resend status keeps the phase, so the host's repeated key block is checked again from
    // scratch.
    if (plan->status == kStatusResend) return;
    if (plan->status != kStatusOk) return refuse(format("step 2 refused with status %d", plan->status));
    // Stored only once the block is accepted. Step 3 and the later reports branch on it.
    signed_ = isSigned;
    DownloadRecord& record = *current();
    record.step2Payload.assign(payload, payload + payloadSize);
    record.signedImage = signed_;
    if (RecordFiles* out = files()) out->writeFile("step2.bin", payload, payloadSize);
    phase_ = Phase::AwaitParameters;
}

void ChipSession::handleParameters(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at) {
    const int ordinal = reach(FaultStep::Step3);
    const std::size_t length = frame.size() - 4;
    const std::uint8_t* block = frame.data() + 4;
    // A full block is kParameterBlockSize bytes plus the two frame-CRC bytes. Only then is the
    // image length at offset 8 read; otherwise it stays 0.
    const bool complete = length == kParameterBlockSize + 2;
    const bool q7 = config_.identity.cInfo == kCInfoQ7;
    // Only an unsigned image on a Q7 chip ends in a CRC-16 trailer.
    const bool trailing = q7 && !signed_;
    const std::uint32_t announced = complete ? readLe32(block + 8) : 0;
    std::uint8_t status = kStatusOk;
    std::string why;
    if (!crcOk) {
        status = kStatusCrc;
        why = "bad CRC";
    } else if (!complete) {
        status = kStatusLength;
        why = format("L=%zu", length);
    } else if (crc32Mpeg2(block, 268) != readLe32(block + 268)) {
        status = kStatusCrc;
        why = "the block's CRC-32 does not match";
    } else if (announced == 0 || announced > config_.flashSize || (trailing && announced < 2)) {
        status = kStatusLength;
        why = format("image length %u", announced);
    }
    if (!why.empty()) note("step 3: " + why);
    const std::optional<ReplyPlan> plan = reply(FaultStep::Step3, ordinal, kCmdParameters, status, at);
    if (!plan) return;
    if (plan->status == kStatusResend) return;
    if (plan->status != kStatusOk) return refuse(format("step 3 refused with status %d", plan->status));
    // A fault can force acceptance of a short block, so only the bytes that arrived are kept. The
    // erase flag and the digest are read only from a full block.
    const std::size_t kept = std::min(length - 2, kParameterBlockSize);
    DownloadRecord& record = *current();
    record.parameterBlock.assign(block, block + kept);
    if (kept == kParameterBlockSize) {
        // Byte 7 equal to 0xF0 marks an erase of the whole flash. Bytes 12 to 43 are the 32-byte
        // SHA-256 that the verify report compares against.
        record.eraseAll = block[7] == 0xF0;
        std::copy(block + 12, block + 44, expectedDigest_.begin());
    }
    announced_ = announced;
    record.announcedLength = announced;
    trailingCrc_ = trailing;
    // A new ImageCheck is made for each accepted block, so the digest and the CRC never mix the
    // bytes of two images.
    check_ = std::make_unique<ImageCheck>(trailing);
    if (RecordFiles* out = files()) out->writeFile("step3.bin", block, kept);
    // On a non-Q7 chip in debug stage, with a signed key block and keyOnlyInDebugStage set, no
    // image follows. The chip only owes a key report, due after the reply delay plus
    // keyReportDelayMs.
    const bool keyOnly = !q7 && config_.identity.stage == kStageDebug && signed_ && config_.keyOnlyInDebugStage;
    if (keyOnly) {
        phase_ = Phase::AwaitKeyReport;
        reportAt_ = at + milliseconds(plan->delayMs + config_.keyReportDelayMs);
    } else {
        phase_ = Phase::Receiving;
    }
}

void ChipSession::handleData(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at) {
    DownloadRecord& record = *current();
    reach(FaultStep::Data);
    // The ordinal counts accepted packets, so a repeated packet keeps its number and data#3 means
    // the third packet taken.
    const int ordinal = record.packets + 1;
    // The data bytes are the frame minus the lead, the command, the two length bytes and the two
    // CRC bytes.
    const std::size_t size = frame.size() - 6;
    const std::uint32_t received = record.imageReceived;
    std::uint8_t status = kStatusOk;
    std::string why;
    if (!crcOk) {
        status = kStatusCrc;
        why = "bad CRC";
    } else if (size < 1 || size > kPacketSize) {
        status = kStatusLength;
        why = format("%zu data bytes", size);
    } else if (received + size > announced_) {
        status = kStatusLength;
        why = format("%zu bytes after %u run past the image length %u", size, received, announced_);
    } else if (size < kPacketSize && received + size != announced_) {
        status = kStatusLength;
        why = format("a short packet of %zu bytes before the end", size);
    }
    if (!why.empty()) note(format("packet %d: %s", ordinal, why.c_str()));
    const std::optional<ReplyPlan> plan = reply(FaultStep::Data, ordinal, kCmdData, status, at);
    if (!plan) return;
    if (plan->status != kStatusOk) {
        if (dataStatusRepeats(plan->status)) return;
        return refuse(format("packet %d refused with status %d", ordinal, plan->status));
    }
    // Trims to what the image still needs. This matters only when a fault forces OK on a packet
    // that overruns.
    const std::size_t take = std::min<std::size_t>(size, announced_ - received);
    // The data starts after the lead, the command and the two length bytes.
    const std::uint8_t* data = frame.data() + 4;
    check_->add(data, take);
    if (settings_.keepData) record.image.insert(record.image.end(), data, data + take);
    if (RecordFiles* out = files()) out->appendImage(data, take);
    record.imageReceived += static_cast<std::uint32_t>(take);
    ++record.packets;
    // The last byte moves the chip to verifying, and the report is scheduled after the reply delay
    // plus verifyDelayMs.
    if (record.imageReceived == announced_) {
        phase_ = Phase::Verifying;
        reportAt_ = at + milliseconds(plan->delayMs + config_.verifyDelayMs);
    }
}

void ChipSession::sendVerifyReport(TimePoint at) {
    DownloadRecord& record = *current();
    const int ordinal = reach(FaultStep::Verify);
    if (!record.verifyStatus) {
        // Checked once; a repeated report repeats the result.
        std::uint8_t status = kStatusOk;
        // The trailer CRC is checked before the digest. An all-zero digest is an error only when
        // there is no trailer, so a trailer-checked image may come without one. The hash is
        // finished here, once, because the status is cached.
        if (!check_->trailingCrcMatches()) {
            status = kStatusCrc;
            note("the image's CRC-16 does not match");
        } else if (allZero(expectedDigest_.data(), expectedDigest_.size())) {
            if (!trailingCrc_) {
                status = kStatusVerify;
                note("the parameter block carries no digest");
            }
        } else if (check_->digest() != expectedDigest_) {
            status = kStatusVerify;
            note("the image's SHA-256 does not match the digest");
        }
        record.verifyStatus = status;
    }
    // The report carries the cached status unless a fault plans another.
    const std::optional<ReplyPlan> plan = reply(FaultStep::Verify, ordinal, kCmdVerify, *record.verifyStatus, at);
    if (!plan) return;
    if (plan->status == kStatusResend) {
        // After a resend the same report is scheduled again, reportRepeatMs later.
        reportAt_ = at + milliseconds(plan->delayMs + config_.reportRepeatMs);
        return;
    }
    if (plan->status != kStatusOk) return refuse(format("verify report status %d", plan->status));
    // Non-Q7 chips go on to wait for step-6 areas. A Q7 chip with a signed image is done. An
    // unsigned Q7 image still owes a final report after finalReportDelayMs.
    if (config_.identity.cInfo != kCInfoQ7) {
        phase_ = Phase::AwaitExtra;
    } else if (signed_) {
        completed("image verified", at + milliseconds(plan->delayMs));
    } else {
        phase_ = Phase::AwaitFinal;
        reportAt_ = at + milliseconds(plan->delayMs + config_.finalReportDelayMs);
    }
}

void ChipSession::sendFinalReport(TimePoint at) {
    const int ordinal = reach(FaultStep::Final);
    const std::optional<ReplyPlan> plan = reply(FaultStep::Final, ordinal, kCmdFinal, kStatusOk, at);
    if (!plan) return;
    // Recorded before the branch, so a resend status is also kept until the next try overwrites
    // it.
    current()->finalStatus = plan->status;
    if (plan->status == kStatusResend) {
        reportAt_ = at + milliseconds(plan->delayMs + config_.reportRepeatMs);
        return;
    }
    if (plan->status != kStatusOk) return refuse(format("final report status %d", plan->status));
    completed("final report sent", at + milliseconds(plan->delayMs));
}

void ChipSession::sendKeyReport(TimePoint at) {
    const int ordinal = reach(FaultStep::KeyReport);
    // The key report goes out as a data reply carrying the verify status. A planned status other
    // than verify or resend refuses.
    const std::optional<ReplyPlan> plan = reply(FaultStep::KeyReport, ordinal, kCmdData, kStatusVerify, at);
    if (!plan) return;
    if (plan->status == kStatusResend) {
        reportAt_ = at + milliseconds(plan->delayMs + config_.reportRepeatMs);
        return;
    }
    if (plan->status != kStatusVerify) return refuse(format("key report status %d", plan->status));
    endDownload(DownloadOutcome::KeyWritten, "public key written");
    // The chip now counts as product stage, so its next key block must be signed to pass step 2.
    config_.identity.stage = kStageProduct;
    afterDownload(at + milliseconds(plan->delayMs));
}

void ChipSession::handleExtra(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at) {
    // Byte 4, the first after the lead, the command and the length, selects the step-6
    // sub-command.
    switch (frame[4]) {
        case 0x01: return handleExtraHeader(frame, crcOk, at);
        case 0x02: return handleExtraData(frame, crcOk, at);
        case 0x03: return handleExtraFinish(frame, crcOk, at);
        default: return refuseOutOfOrder(kCmdExtra, format("unknown sub-command 0x%02x", frame[4]), at);
    }
}

void ChipSession::handleExtraHeader(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at) {
    DownloadRecord& record = *current();
    const int ordinal = reach(FaultStep::ExtraHeader);
    const std::size_t length = frame.size() - 4;
    const std::uint8_t* header = frame.data() + 5;
    // A full header frame's L counts the sub-command, kExtraHeaderSize bytes and the CRC. Only
    // then are the fields read: the erase-only flag, the encryption flag, the start address at 2,
    // the length at 6 and the SHA-256 at 10 to 41.
    const bool complete = length == 1 + kExtraHeaderSize + 2;
    ExtraArea area;
    if (complete) {
        area.header.assign(header, header + kExtraHeaderSize);
        area.eraseOnly = header[0] == 1;
        area.encrypted = header[1] == 1;
        area.startAddress = readLe32(header + 2);
        area.length = readLe32(header + 6);
        std::copy(header + 10, header + 42, area.digest.begin());
    }
    std::uint8_t status = kStatusOk;
    std::string why;
    if (!crcOk) {
        status = kStatusCrc;
        why = "bad CRC";
    } else if (!complete) {
        status = kStatusLength;
        why = format("L=%zu", length);
    } else if (area_ && area_->length > 0) {
        status = kStatusLength;
        why = format("area %zu has %u of %u bytes", record.extraAreas.size(), area_->received, area_->length);
    } else if (header[0] > 1 || header[1] > 1) {
        status = kStatusVerify;
        why = format("flags %d/%d", header[0], header[1]);
    } else if (!areaAddressValid(area.startAddress, area.encrypted)) {
        status = kStatusAddress;
        why = format("start address 0x%08x", area.startAddress);
    } else if (area.eraseOnly ? area.length == 0 : area.length > config_.flashSize) {
        status = kStatusLength;
        why = format("area length %u", area.length);
    } else if (!area.eraseOnly && area.length == 0 && sha256(nullptr, 0) != area.digest) {
        status = kStatusVerify;
        why = "the digest of an empty area is wrong";
    }
    if (!why.empty()) note("step-6 header: " + why);
    const std::optional<ReplyPlan> plan = reply(FaultStep::ExtraHeader, ordinal, kCmdExtra, status, at);
    if (!plan) return;
    if (plan->status == kStatusResend) return;
    if (plan->status != kStatusOk) {
        return refuse(format("step-6 header refused with status %d", plan->status));
    }
    // An empty data area's digest was already checked above, so it is marked as matching at once.
    // Other areas are settled by their data frames.
    area.digestMatches = !area.eraseOnly && area.length == 0;
    record.extraAreas.push_back(area);
    if (RecordFiles* out = files()) {
        out->beginArea(static_cast<int>(record.extraAreas.size()), area.header.data(), area.header.size());
    }
    // Any open area is dropped. A new one opens only for areas that carry data, including empty
    // ones, which then take exactly one data frame of zero bytes.
    area_.reset();
    if (!area.eraseOnly) {
        area_.emplace();
        area_->length = area.length;
    }
}

void ChipSession::handleExtraData(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at) {
    DownloadRecord& record = *current();
    // Data with no open area is refused as out of order, for example after an erase-only header or
    // after a finished area.
    if (!area_) return refuseOutOfOrder(kCmdExtra, "area data without an open area", at);
    reach(FaultStep::ExtraData);
    // Counts accepted step-6 data frames, so a repeated frame keeps its ordinal.
    const int ordinal = extraDataFrames_ + 1;
    // The data bytes are the frame minus the lead, the command, the two length bytes, the
    // sub-command and the two CRC bytes.
    const std::size_t size = frame.size() - 7;
    const std::uint8_t* data = frame.data() + 5;
    OpenArea& area = *area_;
    ExtraArea& entry = record.extraAreas.back();
    const bool emptyArea = area.length == 0;
    std::uint8_t status = kStatusOk;
    std::string why;
    std::optional<Sha256Digest> digest;
    if (!crcOk) {
        status = kStatusCrc;
        why = "bad CRC";
    } else if (size > kPacketSize) {
        status = kStatusLength;
        why = format("%zu data bytes", size);
    } else if (emptyArea ? (size != 0 || area.dataFrameSeen) : area.received + size > area.length) {
        status = kStatusLength;
        why = format("%zu bytes after %u run past the area length %u", size, area.received, area.length);
    } else if (size < kPacketSize && area.received + size != area.length) {
        status = kStatusLength;
        why = format("a short frame of %zu bytes before the end of the area", size);
    } else if (area.received + size == area.length && !emptyArea) {
        Sha256 last = area.sha;
        last.update(data, size);
        digest = last.finish();
        if (*digest != entry.digest) {
            status = kStatusVerify;
            why = "the area's SHA-256 does not match its digest";
        }
    }
    if (!why.empty()) note(format("step-6 data %d: %s", ordinal, why.c_str()));
    const std::optional<ReplyPlan> plan = reply(FaultStep::ExtraData, ordinal, kCmdExtra, status, at);
    if (!plan) return;
    if (plan->status == kStatusResend) return;
    if (plan->status != kStatusOk) {
        return refuse(format("step-6 data %d refused with status %d", ordinal, plan->status));
    }
    // Trims to what the area still needs, in case a fault forces OK on an overrun.
    const std::size_t take = std::min<std::size_t>(size, area.length - area.received);
    area.sha.update(data, take);
    area.received += static_cast<std::uint32_t>(take);
    area.dataFrameSeen = true;
    entry.received = area.received;
    if (settings_.keepData) entry.data.insert(entry.data.end(), data, data + take);
    if (RecordFiles* out = files()) out->appendArea(data, take);
    ++extraDataFrames_;
    // A completed data area records whether its digest matched and then closes. An empty area
    // closes after its one frame.
    if (area.received == area.length && !emptyArea) {
        entry.digestMatches = area.sha.finish() == entry.digest;
        area_.reset();
    } else if (emptyArea) {
        area_.reset();
    }
}

void ChipSession::handleExtraFinish(const std::vector<std::uint8_t>& frame, bool crcOk, TimePoint at) {
    const int ordinal = reach(FaultStep::ExtraFinish);
    const std::size_t length = frame.size() - 4;
    std::uint8_t status = kStatusOk;
    std::string why;
    if (!crcOk) {
        status = kStatusCrc;
        why = "bad CRC";
    } else if (length != 3) {
        status = kStatusLength;
        why = format("L=%zu", length);
    } else if (area_ && area_->length > 0) {
        status = kStatusLength;
        why = format("area %zu has %u of %u bytes", current()->extraAreas.size(), area_->received, area_->length);
    }
    if (!why.empty()) note("step-6 finish: " + why);
    const std::optional<ReplyPlan> plan = reply(FaultStep::ExtraFinish, ordinal, kCmdExtra, status, at);
    if (!plan) return;
    if (plan->status == kStatusResend) return;
    if (plan->status != kStatusOk) {
        return refuse(format("step-6 finish refused with status %d", plan->status));
    }
    completed("download finished", at + milliseconds(plan->delayMs));
}

}  // namespace qv::sim
