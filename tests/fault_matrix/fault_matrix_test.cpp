// The fault matrix, in real time: unattended runs of 32 channels against
// simulated chips, a quarter of them faulty, until every fault the simulated
// chip can show has struck at every step of both chip series. Each channel is
// held to its own outcome: a healthy chip (or one whose fault the protocol
// rides out) succeeds and stores the image and the extra area byte for byte;
// a faulty chip fails with the message of its fault; the run ends by itself,
// with the exit status and the summary its channels call for.
//
// Each seed places the whole matrix anew; QV_FAULT_MATRIX_SEEDS (e.g. "7,8")
// chooses others than the default ones (the seed of a failure is printed).
#include "cli/command_line_run.h"

#include "cli/cli_test_support.h"
#include "platform/format_text.h"
#include "sim/chip_sim.h"
#include "text/ui_text.h"
#include "wire/crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kChannels = 32;
constexpr int kFaultyPerRun = kChannels / 4;
constexpr int kImageBytes = 6000;  // six packets: the first and the last differ
constexpr int kLastPacket = 6;
constexpr int kReplyTimeOutMs = 1000;
constexpr int kShortDelayMs = 300;
// Past the time-out by more than the second for which a flood of messages
// may hold the reply watchdog back, and its 100 ms period.
constexpr int kLongDelayMs = kReplyTimeOutMs + 1600;

enum class Action { FailStatus, Retransmit, BadCrc, Garbage, ShortDelay, LongDelay, Silence, Disconnect, UsbReset };

struct Case {
    sim::FaultStep step;
    Action action;
    bool q8;
};

const char* actionText(Action action) {
    switch (action) {
        case Action::FailStatus: return "failure status";
        case Action::Retransmit: return "retransmission status";
        case Action::BadCrc: return "bad CRC";
        case Action::Garbage: return "garbage";
        case Action::ShortDelay: return "short delay";
        case Action::LongDelay: return "long delay";
        case Action::Silence: return "silence";
        case Action::Disconnect: return "disconnect";
        default: return "USB reset";
    }
}

const char* stepText(sim::FaultStep step) {
    switch (step) {
        case sim::FaultStep::Identity: return "step1";
        case sim::FaultStep::Step2: return "step2";
        case sim::FaultStep::Step3: return "step3";
        case sim::FaultStep::Data: return "step4";
        case sim::FaultStep::Verify: return "step5";
        case sim::FaultStep::ExtraHeader: return "step6.1";
        case sim::FaultStep::ExtraData: return "step6.2";
        case sim::FaultStep::ExtraFinish: return "step6.3";
        case sim::FaultStep::Final: return "step10";
        default: return "key";
    }
}

// The command byte of the chip's frame at the step.
int commandOf(sim::FaultStep step) {
    switch (step) {
        case sim::FaultStep::Identity: return 0x01;
        case sim::FaultStep::Step2: return 0x02;
        case sim::FaultStep::Step3: return 0x03;
        case sim::FaultStep::Data: return 0x04;
        case sim::FaultStep::Verify: return 0x05;
        case sim::FaultStep::Final: return 0x10;
        default: return 0x06;
    }
}

// Every step of a download of either series, each fault kind at each. On USB
// rows a chip port gets the sync pattern once, so a chip silent at its
// identity would be waited for until the run limit: no case there.
std::vector<Case> allCases(bool usb) {
    using S = sim::FaultStep;
    std::vector<Case> cases;
    const std::vector<S> common{S::Identity, S::Step2, S::Step3, S::Data, S::Data, S::Verify};
    for (bool q8 : {true, false}) {
        std::vector<S> steps = common;
        if (q8) {
            steps.insert(steps.end(), {S::ExtraHeader, S::ExtraData, S::ExtraFinish});
        } else {
            steps.push_back(S::Final);
        }
        for (S step : steps) {
            for (Action action :
                 {Action::FailStatus, Action::Retransmit, Action::BadCrc, Action::Garbage, Action::ShortDelay,
                  Action::LongDelay, Action::Silence, Action::Disconnect, Action::UsbReset}) {
                // The identity carries no status byte.
                if (step == S::Identity && (action == Action::FailStatus || action == Action::Retransmit)) continue;
                // A final report is awaited without a deadline (only the run
                // limit or Stop ends the wait): a silent one is no case here.
                if (step == S::Final && action == Action::Silence) continue;
                if (usb && step == S::Identity && action == Action::Silence) continue;
                cases.push_back({step, action, q8});
            }
        }
    }
    return cases;
}

// One faulty chip: its fault and what the tool must make of it.
struct Planned {
    Case c;
    sim::Fault fault;
    bool succeeds = false;
    std::string detail;  // the failure's message when it does not succeed
};

std::string statusText(int command, int status) {
    const std::string prefix = command <= 0x04 ? "串口[%d] " : "";
    const std::string step = command == 0x10 ? "step10" : formatText("step%d", command);
    std::string text;
    switch (status) {
        case 1: text = uiText(kTextDeviceCrc); break;
        case 2: text = uiText(kTextLength); break;
        case 3: text = uiText(kTextVerification); break;
        case 6: text = uiText(kTextStartAddress); break;
        default: text = uiText(kTextUnknown); break;
    }
    return prefix + step + text;
}

// `usb`: the chip sits on a USB row, where its port going before it said
// anything is no failure (the row waits for the port to come back), and a
// disconnected chip comes back.
Planned plan(const Case& c, bool lastDataPacket, bool usb, std::mt19937& random) {
    Planned p;
    p.c = c;
    p.fault.at.step = c.step;
    p.fault.at.ordinal = c.step == sim::FaultStep::Data ? (lastDataPacket ? kLastPacket : 1) : 1;
    const int command = commandOf(c.step);
    switch (c.action) {
        case Action::FailStatus: {
            // A data packet is sent again for anything but 1, 2 and 3.
            static const int kAnyStep[] = {1, 2, 3, 6, 9};
            static const int kDataPacket[] = {1, 2, 3};
            const int status = c.step == sim::FaultStep::Data ? kDataPacket[random() % 3] : kAnyStep[random() % 5];
            p.fault.status = static_cast<std::uint8_t>(status);
            p.detail = statusText(command, status);
            break;
        }
        case Action::Retransmit:
            p.fault.status = 4;
            p.succeeds = true;
            break;
        case Action::BadCrc:
            p.fault.action = sim::FaultAction::CorruptCrc;
            p.detail = formatText("step%02x CRC检验:失败", command);
            break;
        case Action::Garbage:
            p.fault.action = sim::FaultAction::Garbage;
            p.fault.garbage = {0x12, 0xAA, 0x34, 0x56};
            p.succeeds = true;
            break;
        case Action::ShortDelay:
        case Action::LongDelay:
            p.fault.action = sim::FaultAction::Delay;
            p.fault.delayMs = c.action == Action::ShortDelay ? kShortDelayMs : kLongDelayMs;
            // The sync phase and the final report have no reply deadline: a
            // late identity or report is taken.
            p.succeeds =
                c.action == Action::ShortDelay || c.step == sim::FaultStep::Identity || c.step == sim::FaultStep::Final;
            p.detail = "timeout in data interaction";
            break;
        case Action::Silence:
            p.fault.action = sim::FaultAction::Silence;
            // Silent once at the identity: the next sync pattern is answered.
            p.succeeds = c.step == sim::FaultStep::Identity;
            p.detail = "timeout in data interaction";
            break;
        case Action::Disconnect:
            p.fault.action = sim::FaultAction::Disconnect;
            if (usb) p.fault.reconnectMs = 300;
            p.detail = "on communication error";
            p.succeeds = usb && c.step == sim::FaultStep::Identity;
            break;
        case Action::UsbReset:
            p.fault.action = sim::FaultAction::UsbReset;
            p.fault.offlineMs = 200;
            p.detail = "on communication error";
            p.succeeds = usb && c.step == sim::FaultStep::Identity;
            break;
    }
    if (p.succeeds) p.detail.clear();
    return p;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 1024 * 13 + seed);
    return bytes;
}

class FaultMatrixTest : public TempProgramDirTest {
protected:
    void SetUp() override {
        TempProgramDirTest::SetUp();
        setTickClock(nullptr);
        useChinese = false;
        application_ = pattern(kImageBytes, 5);
        extra_ = pattern(2500, 9);
        test::writeFile(dir_ + "fw.bin", application_);
        test::writeFile(dir_ + "param.bin", extra_);
        test::writeFile(dir_ + "QVZurazUvirer.ini",
                        "[MainConfig Setting]\ntimeOutMs=" + std::to_string(kReplyTimeOutMs) +
                            "\nExtraDownloadFile1Info=" + dir_ + "param.bin|0|0|1010000|0\n");
    }

    // One unattended run of 32 channels with these faulty chips (by channel);
    // the others are healthy. Half the chips are of each series.
    // `usb`: every row chooses "USB" and the chips sit on their own USB
    // ports, which reset when the tool closes them and come back under the
    // same number; a chip keeps its CSN, so a chip done with that comes back
    // is not downloaded again. A faulty chip resets on the first close only:
    // after its failure it stays in its socket.
    void runAndCheck(const std::vector<std::pair<int, Planned>>& faulty, unsigned seed, bool usb) {
        sim::SimOptions options;
        options.programDir = dir_;
        options.firstCom = 3;
        sim::ChipSim chips(options);
        std::vector<const Planned*> fault(kChannels, nullptr);
        std::vector<bool> q8(kChannels);
        for (const auto& [channel, planned] : faulty) fault[static_cast<std::size_t>(channel)] = &planned;
        for (int i = 0; i < kChannels; ++i) {
            sim::ChipConfig chip;
            chip.usb = usb ? sim::UsbIdentity::ChipPort : sim::UsbIdentity::None;
            chip.afterDownload = usb ? sim::AfterDownload::Auto : sim::AfterDownload::AwaitSync;
            if (usb) {
                chip.csnStep = 0;
                chip.resetOfflineMs = 150;
                chip.resetOfflineSpreadMs = 200;
                if (fault[static_cast<std::size_t>(i)] != nullptr) chip.onHostClose = sim::OnHostClose::FirstOnly;
            }
            // The tool sends the sync pattern until it has handled the
            // identity; on a loaded machine that can take longer than the
            // 200 ms after which a chip answers again, which is not a fault
            // this matrix is about.
            chip.resyncGuardMs = 1000;
            q8[static_cast<std::size_t>(i)] =
                fault[static_cast<std::size_t>(i)] != nullptr ? fault[static_cast<std::size_t>(i)]->c.q8 : i % 2 == 0;
            chip.identity.cInfo = q8[static_cast<std::size_t>(i)] ? sim::kCInfoQ8 : sim::kCInfoQ7;
            if (fault[static_cast<std::size_t>(i)] != nullptr)
                chip.faults.push_back(fault[static_cast<std::size_t>(i)]->fault);
            chips.addChip(chip);
        }
        chips.start();
        std::vector<std::string> arguments{dir_ + "quorvel_batch_download_tool", "-port"};
        std::vector<std::string> ports;
        for (int i = 0; i < kChannels; ++i) {
            ports.push_back(chips.portName(i));
            arguments.push_back(usb ? "USB" : ports.back());
        }
        arguments.insert(arguments.end(), {"-f", dir_ + "fw.bin", "-timeout", "60"});

        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        int exitStatus = -1;
        {
            MessageLoop loop;
            CommandLineRun run(loop, {out, err, false});
            run.start(arguments);
            if (!run.ended()) runServingPorts(loop);
            exitStatus = run.finish();
        }
        const std::string log = readLog();
        const std::string where = " (seed " + std::to_string(seed) + (usb ? ", USB rows)" : ")");

        int failures = 0;
        for (int i = 0; i < kChannels; ++i) {
            const Planned* p = fault[static_cast<std::size_t>(i)];
            const std::string port = ports[static_cast<std::size_t>(i)];
            const int com = std::atoi(port.c_str() + 3);
            const std::string what =
                port +
                (p != nullptr ? std::string(" with ") + actionText(p->c.action) + " at " + stepText(p->c.step)
                              : std::string(" healthy")) +
                (q8[static_cast<std::size_t>(i)] ? " Q8" : " Q7") + where;
            const std::string success = formatText("com[%d]download success:Success!", com);
            const std::string fail = formatText("com[%d]download fail:", com);
            if (p == nullptr || p->succeeds) {
                EXPECT_NE(log.find(success), std::string::npos) << what;
                EXPECT_EQ(log.find(fail), std::string::npos) << what;
                const std::vector<sim::DownloadRecord> downloads = chips.downloads(i);
                ASSERT_FALSE(downloads.empty()) << what;
                // A chip that comes back after its download is sent away again:
                // its one completed download is the one to look at.
                const auto isCompleted = [](const auto& d) { return d.outcome == sim::DownloadOutcome::Completed; };
                const auto completed = std::count_if(downloads.begin(), downloads.end(), isCompleted);
                EXPECT_EQ(completed, 1) << what << ": downloaded " << completed << " times";
                const auto found = std::find_if(downloads.begin(), downloads.end(), isCompleted);
                const sim::DownloadRecord& last = found != downloads.end() ? *found : downloads.back();
                EXPECT_EQ(last.outcome, sim::DownloadOutcome::Completed) << what << ": " << last.detail;
                Bytes expected = application_;
                if (!q8[static_cast<std::size_t>(i)]) {
                    const std::uint16_t crc = crc16(expected.data(), expected.size());
                    expected.push_back(static_cast<std::uint8_t>(crc >> 8));
                    expected.push_back(static_cast<std::uint8_t>(crc & 0xFF));
                }
                EXPECT_EQ(last.image, expected) << what << ": the image stored is not the image";
                if (q8[static_cast<std::size_t>(i)]) {
                    ASSERT_EQ(last.extraAreas.size(), 1u) << what;
                    EXPECT_EQ(last.extraAreas[0].data, extra_) << what << ": the extra area stored is not the file";
                    EXPECT_TRUE(last.extraAreas[0].digestMatches) << what;
                } else {
                    EXPECT_TRUE(last.extraAreas.empty()) << what;
                }
            } else {
                ++failures;
                EXPECT_EQ(log.find(success), std::string::npos) << what << ": a false success";
                const std::string detail =
                    p->detail.find("%d") != std::string::npos ? formatText(p->detail.c_str(), com) : p->detail;
                EXPECT_NE(log.find(fail + detail + "!"), std::string::npos)
                    << what << ": no failure \"" << detail << "\"";
            }
        }
        EXPECT_EQ(exitStatus, failures > 0 ? kExitFailure : kExitSuccess) << where;
        std::fflush(out);
        std::rewind(out);
        std::string text;
        for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
        EXPECT_NE(
            text.find(formatText("summary: %d succeeded, %d failed, 0 not started\n", kChannels - failures, failures)),
            std::string::npos)
            << text << where;
        EXPECT_EQ(log.find("sys exit by timeout!"), std::string::npos) << "the run did not end by itself" << where;
        std::fclose(out);
        std::fclose(err);
    }

    // Every case of the matrix, placed anew for each seed (QV_FAULT_MATRIX_SEEDS
    // chooses others).
    void runMatrix(bool usb, std::vector<unsigned> seeds);

    Bytes application_;
    Bytes extra_;
};

void FaultMatrixTest::runMatrix(bool usb, std::vector<unsigned> seeds) {
    if (const char* chosen = std::getenv("QV_FAULT_MATRIX_SEEDS")) {
        seeds.clear();
        for (const char* at = chosen; *at != '\0';) {
            char* end = nullptr;
            seeds.push_back(static_cast<unsigned>(std::strtoul(at, &end, 10)));
            at = *end == ',' ? end + 1 : end + std::strlen(end);
        }
    }
    for (const unsigned seed : seeds) {
        std::mt19937 random(seed);
        std::vector<Case> cases = allCases(usb);
        std::shuffle(cases.begin(), cases.end(), random);
        // Of the two data-packet entries of a series and kind, one strikes
        // the first packet and one the last.
        std::vector<Planned> planned;
        std::vector<int> dataSeen(2 * 16, 0);
        for (const Case& c : cases) {
            bool last = false;
            if (c.step == sim::FaultStep::Data) {
                last = dataSeen[static_cast<std::size_t>(c.q8) * 16 + static_cast<std::size_t>(c.action)]++ > 0;
            }
            planned.push_back(plan(c, last, usb, random));
        }
        int runs = 0;
        for (std::size_t at = 0; at < planned.size() && !HasFailure(); at += kFaultyPerRun) {
            std::vector<int> channels(kChannels);
            for (int i = 0; i < kChannels; ++i) channels[static_cast<std::size_t>(i)] = i;
            std::shuffle(channels.begin(), channels.end(), random);
            std::vector<std::pair<int, Planned>> faulty;
            for (std::size_t k = 0; k < kFaultyPerRun && at + k < planned.size(); ++k) {
                faulty.emplace_back(channels[k], planned[at + k]);
            }
            runAndCheck(faulty, seed, usb);
            ++runs;
        }
        std::printf("fault matrix%s, seed %u: %zu faults in %d runs of %d channels\n", usb ? " on USB rows" : "", seed,
                    planned.size(), runs, kChannels);
    }
}

TEST_F(FaultMatrixTest, EveryFaultAtEveryStepOfBothSeries) { runMatrix(false, {1, 2, 3}); }

// The same faults on USB rows, and a USB reset or disconnect at every step.
TEST_F(FaultMatrixTest, EveryFaultAtEveryStepOnUsbRows) { runMatrix(true, {1}); }

}  // namespace
}  // namespace qv
