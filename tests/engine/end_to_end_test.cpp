// Whole batches against simulated chips on pseudo-terminals, in real time,
// as unattended (command-line) runs: what each chip stored must be exactly
// the image and the extra areas it was given.
#include "engine_test_support.h"

#include "platform/files.h"
#include "sim/chip_sim.h"
#include "text/ui_text.h"
#include "wire/crc.h"

#include <cstdio>
#include <poll.h>

namespace qv::test {
namespace {

// An Intel HEX file placing `data` at the main image's flash address (in
// 16-byte records, with an extended address record at each 64 KiB).
std::string hexFileOf(const Bytes& data) {
    auto record = [](std::uint16_t address, std::uint8_t type, const Bytes& bytes) {
        std::uint8_t sum = static_cast<std::uint8_t>(bytes.size() + (address >> 8) + (address & 0xFF) + type);
        char text[16];
        std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(bytes.size()), address, type);
        std::string line = text;
        for (std::uint8_t b : bytes) {
            std::snprintf(text, sizeof text, "%02X", b);
            line += text;
            sum = static_cast<std::uint8_t>(sum + b);
        }
        std::snprintf(text, sizeof text, "%02X\n", static_cast<std::uint8_t>(-sum) & 0xFF);
        return line + text;
    };
    std::string hex;
    for (std::size_t at = 0; at < data.size(); at += 16) {
        const std::uint32_t address = 0x01000200u + static_cast<std::uint32_t>(at);
        if (at == 0 || (address & 0xFFFF) == 0) {
            hex +=
                record(0, 0x04, {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16)});
        }
        const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(std::min(at + 16, data.size())));
        hex += record(static_cast<std::uint16_t>(address & 0xFFFF), 0x00, piece);
    }
    return hex + record(0, 0x01, {});
}

Bytes withCrcBigEndian(Bytes data) {
    const std::uint16_t crc = crc16(data.data(), data.size());
    data.push_back(static_cast<std::uint8_t>(crc >> 8));
    data.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return data;
}

// Fixture that runs the real window against a ChipSim in real time, with no test tick clock
// installed. Each test gets its own temporary program directory, which holds the image files, the
// ini and the download log.
class EndToEndTest : public ::testing::Test {
protected:
    // Text is set to English so that the log lines the tests search for, such as "download
    // success:Success!", match.
    EndToEndTest() : view_(&loop_) {
        useChinese = false;
        setProgramDirectory(dir_.path());
        setTickClock(nullptr);
        window_ = std::make_unique<OperatorWindow>(loop_, view_);
        window_->setProgramDirectory(dir_.path());
        window_->downloadLog.openDownloadLog(dir_.path());
        sim::SimOptions options;
        options.programDir = dir_.path();
        // The simulator numbers its ports from COM3, which is why a batch with a single chip logs
        // its result under com[3].
        options.firstCom = 3;
        sim_ = std::make_unique<sim::ChipSim>(options);
    }

    // Resets the window before the simulator, the opposite of the members' own destruction order,
    // which would destroy sim_ first.
    ~EndToEndTest() override {
        window_.reset();
        sim_.reset();
    }

    // A chip with no USB identity that, after a download, awaits a sync. The tests treat cInfo 0
    // as a Q7 chip and any other value as a Q8 chip; stage is passed through unchanged into the
    // identity.
    static sim::ChipConfig chip(std::uint16_t stage, std::int16_t cInfo) {
        sim::ChipConfig config;
        config.usb = sim::UsbIdentity::None;
        config.afterDownload = sim::AfterDownload::AwaitSync;
        config.identity.stage = stage;
        config.identity.cInfo = cInfo;
        return config;
    }

    // Starts the chips, gives every row its chip's port and runs one
    // unattended batch to its end (at most `limitSeconds`).
    void runBatch(const std::string& imagePath, int limitSeconds = 60) {
        // In command-line mode the window closes its view when the batch ends. runBatch relies on
        // view_.closed to tell that the run is over.
        window_->setRunMode({.commandLine = true});
        startChipsAndBindRows(imagePath);
        // Bounds the whole run. If this timer fires, the log gets "sys exit by timeout!", which
        // the second assertion rejects.
        loop_.setTimer(kRunLimitTimer, static_cast<std::uint32_t>(limitSeconds) * 1000);
        window_->onStartStop();
        // The loop is entered only if the window did not already close inside onStartStop.
        if (!view_.closed) {
            loop_.run();
        }
        ASSERT_TRUE(view_.closed);
        ASSERT_EQ(logText().find("sys exit by timeout!"), std::string::npos) << logText();
    }

    // Starts the chips and gives every row its chip's port and the image.
    void startChipsAndBindRows(const std::string& imagePath) {
        // Each row receives the full set of port names and selects its own chip's port by its
        // position in that set, so row i drives chip i.
        sim_->start();
        const int count = sim_->chipCount();
        PortNameSet ports;
        for (int i = 0; i < count; ++i) {
            ports.insert(sim_->portName(i));
        }
        window_->buildChannelRows(count);
        for (int i = 0; i < count; ++i) {
            window_->rows.fillPortBox(i, ports);
            const auto at = ports.find(sim_->portName(i));
            window_->onPortSelected(i, 1 + static_cast<int>(std::distance(ports.begin(), at)));
        }
        window_->setImage(imagePath);
    }

    // Drives the loop as the window does until `done` holds or a minute has passed.
    void runWindowUntil(const std::function<bool()>& done) {
        // The deadline keeps a stuck batch from hanging the test, leaving the caller's assertions
        // to fail. The 2 ms poll on the wake descriptor lets posted work and due timers run
        // promptly without spinning.
        const std::uint64_t deadline = realNowMs() + 60'000;
        while (!done() && realNowMs() < deadline) {
            loop_.dispatchDue();
            pollfd fd{loop_.wakeFd(), POLLIN, 0};
            ::poll(&fd, 1, 2);
        }
    }

    // Only completed downloads count; failed or interrupted ones are skipped.
    int completedDownloads(int chip) const {
        int count = 0;
        for (const auto& download : sim_->downloads(chip)) {
            count += download.outcome == sim::DownloadOutcome::Completed ? 1 : 0;
        }
        return count;
    }

    // The chip's last download, which must have completed.
    sim::DownloadRecord completed(int chip) const {
        const auto downloads = sim_->downloads(chip);
        EXPECT_FALSE(downloads.empty());
        if (downloads.empty()) {
            return {};
        }
        EXPECT_EQ(downloads.back().outcome, sim::DownloadOutcome::Completed) << downloads.back().detail << "\n"
                                                                             << logText();
        return downloads.back();
    }

    std::string logText() const { return readFile(dir_.path() + "log/download.log"); }
    std::string path(const std::string& name) const { return dir_.path() + name; }

    TempDir dir_;
    MessageLoop loop_;
    HeadlessView view_;
    std::unique_ptr<OperatorWindow> window_;
    std::unique_ptr<sim::ChipSim> sim_;
};

// Image formats, one for each file extension the tests write.
enum class Kind { Bin, Hex, Sig, Sigx, Sigx1 };

// One parameter set: the image format, the chip's cInfo and stage, and whether the ini adds extra
// download areas.
struct StoredImageCase {
    const char* name;
    Kind kind;
    std::int16_t cInfo;
    std::uint16_t stage;
    bool iniExtras;
};

class StoredImageTest : public EndToEndTest, public ::testing::WithParamInterface<StoredImageCase> {};

TEST_P(StoredImageTest, ChipStoresExactlyTheImageAndTheExtraAreas) {
    const StoredImageCase& c = GetParam();
    // patternBytes makes deterministic data; different seeds keep the application, the areas and
    // the ini file distinguishable.
    const Bytes application = patternBytes(5000, 3);
    // Areas carried inside the .sigx_1 container: two with content and one without. The chip must
    // store them in this order, after any ini areas.
    const std::vector<ExtraPart> containerExtras{
        ExtraPart{0, 0, 0x01030000, 2500, patternBytes(2500, 7)},
        ExtraPart{1, 0, 0x01040000, 0x3000, {}},
        ExtraPart{0, 1, 0x01048000, 1024, patternBytes(1024, 11)},
    };
    std::string image;
    Bytes expected = application;
    switch (c.kind) {
        case Kind::Bin:
            image = path("app.bin");
            writeFile(image, application);
            break;
        case Kind::Hex:
            image = path("app.hex");
            writeFile(image, hexFileOf(application));
            break;
        case Kind::Sig:
            image = path("app.sig");
            writeFile(image, signedFile(application));
            break;
        case Kind::Sigx:
            image = path("app.sigx");
            writeFile(image, signedFile(application));
            break;
        case Kind::Sigx1:
            image = path("app.sigx_1");
            writeFile(image, containerFile(application, containerExtras));
            break;
    }
    // A Q7 chip given a BIN or HEX image must store it with the big-endian CRC appended. Signed
    // images, and all images on Q8 chips, are stored as given.
    if ((c.kind == Kind::Bin || c.kind == Kind::Hex) && c.cInfo == 0) {
        expected = withCrcBigEndian(application);
    }
    const Bytes iniWritten = patternBytes(3100, 5);
    if (c.iniExtras) {
        writeFile(path("param.bin"), iniWritten);
        writeFile(path("erase.bin"), Bytes{});
        // The ini names two extra files. The test expects the first to be written at 0x01010000
        // with param.bin's bytes, and the second, an empty file, to become an erase-only area of
        // 0x1000 bytes.
        writeFile(path("QVZurazUvirer.ini"), "[MainConfig Setting]\nExtraDownloadFile1Info=" + path("param.bin") +
                                                 "|0|0|1010000|0\nExtraDownloadFile2Info=" + path("erase.bin") +
                                                 "|1|0|1020000|1000\n");
    }
    sim_->addChip(chip(c.stage, c.cInfo));
    runBatch(image);

    const sim::DownloadRecord record = completed(0);
    EXPECT_EQ(record.image, expected);
    // With a single chip and firstCom 3, the result is logged for com[3].
    EXPECT_NE(logText().find("com[3]download success:Success!"), std::string::npos);
    std::vector<sim::ExtraArea> expectedAreas;
    // A Q8 chip with ini extras must report at least those two areas. A Q7 chip must report none,
    // and the test ends there.
    if (c.cInfo != 0) {
        if (c.iniExtras) {
            EXPECT_GE(record.extraAreas.size(), 2u);
        }
    } else {
        EXPECT_TRUE(record.extraAreas.empty()) << "a Q7 chip has no step 6";
        return;
    }
    // The index into the chip's areas: ini areas come first, then container areas.
    std::size_t area = 0;
    if (c.iniExtras) {
        ASSERT_GE(record.extraAreas.size(), 2u);
        EXPECT_EQ(record.extraAreas[0].startAddress, 0x01010000u);
        EXPECT_EQ(record.extraAreas[0].data, iniWritten);
        EXPECT_TRUE(record.extraAreas[0].digestMatches);
        EXPECT_TRUE(record.extraAreas[1].eraseOnly);
        EXPECT_EQ(record.extraAreas[1].length, 0x1000u);
        area = 2;
    }
    // Erase-only parts are compared by length. The others are compared by content, and the chip
    // must also confirm their digest.
    if (c.kind == Kind::Sigx1) {
        ASSERT_EQ(record.extraAreas.size(), area + containerExtras.size());
        for (const ExtraPart& part : containerExtras) {
            const sim::ExtraArea& got = record.extraAreas[area++];
            EXPECT_EQ(got.startAddress, part.startAddress);
            EXPECT_EQ(got.eraseOnly, part.eraseOnly != 0);
            EXPECT_EQ(got.encrypted, part.encrypted != 0);
            if (part.eraseOnly == 0) {
                EXPECT_EQ(got.data, part.content);
                EXPECT_TRUE(got.digestMatches);
            } else {
                EXPECT_EQ(got.length, part.length);
            }
        }
    } else {
        EXPECT_EQ(record.extraAreas.size(), area);
    }
}

// The name lambda turns each case's name into its test name, for example
// ImageS/StoredImageTest.ChipStoresExactlyTheImageAndTheExtraAreas/q8_sigx1.
INSTANTIATE_TEST_SUITE_P(Images, StoredImageTest,
                         ::testing::Values(StoredImageCase{"q7_bin", Kind::Bin, 0, 0x1111, false},
                                           StoredImageCase{"q8_bin", Kind::Bin, 1, 0x1111, false},
                                           StoredImageCase{"q7_hex", Kind::Hex, 0, 0x0000, false},
                                           StoredImageCase{"q8_hex", Kind::Hex, 1, 0x1111, false},
                                           StoredImageCase{"q7_sig", Kind::Sig, 0, 0x7777, false},
                                           StoredImageCase{"q8_sigx_product", Kind::Sigx, 1, 0x7777, false},
                                           StoredImageCase{"q8_sigx_key_only_first", Kind::Sigx, 1, 0x1111, false},
                                           StoredImageCase{"q8_sigx1", Kind::Sigx1, 1, 0x7777, false},
                                           StoredImageCase{"q8_sigx1_ini_extras", Kind::Sigx1, 1, 0x1111, true},
                                           StoredImageCase{"q8_bin_ini_extras", Kind::Bin, 1, 0x1111, true},
                                           StoredImageCase{"q7_bin_ini_extras", Kind::Bin, 0, 0x1111, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The chips alternate cInfo 0 and 1, so chips 0 and 2 are Q7 and must hold the CRC form, while
// chips 1 and 3 hold the plain image.
TEST_F(EndToEndTest, BatchMixingQ7AndQ8ChipsDownloadsEveryChip) {
    const Bytes application = patternBytes(7000, 21);
    writeFile(path("app.bin"), application);
    for (int i = 0; i < 4; ++i) {
        sim_->addChip(chip(0x1111, static_cast<std::int16_t>(i % 2)));
    }
    runBatch(path("app.bin"));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(completed(i).image, i % 2 == 0 ? withCrcBigEndian(application) : application) << "chip " << i;
    }
}

// The middle chip is given a disconnect fault during step 4. Only it may fail: the other two must
// store their images, and the success count must be two.
TEST_F(EndToEndTest, ChipDisconnectingMidDownloadFailsAloneWhileTheOthersFinish) {
    writeFile(path("app.bin"), patternBytes(20000, 4));
    sim_->addChip(chip(0x1111, 1));
    sim::ChipConfig leaving = chip(0x1111, 1);
    leaving.faults.push_back(sim::parseFault("at=step4#5,disconnect"));
    const int gone = sim_->addChip(leaving);
    sim_->addChip(chip(0x1111, 0));
    runBatch(path("app.bin"));
    EXPECT_EQ(completed(0).image, patternBytes(20000, 4));
    EXPECT_EQ(completed(2).image, withCrcBigEndian(patternBytes(20000, 4)));
    const std::string log = logText();
    // The failure line must name the port of the chip that left.
    EXPECT_NE(log.find("com[" + std::to_string(sim_->comNumber(gone) == 0 ? 4 : sim_->comNumber(gone)) +
                       "]download fail:on communication error!"),
              std::string::npos)
        << log;
    EXPECT_EQ(window_->batch.successCount(), 2);
}

// A window run rather than a command-line one. With no gap between downloads, each chip is
// downloaded again as it reappears, until the test presses Stop.
TEST_F(EndToEndTest, WindowBatchTakesChipAfterChipUntilStopped) {
    writeFile(path("app.bin"), patternBytes(4000, 2));
    window_->config.downloadsGapTimeSecond = 0;
    window_->config.jitterBuffer = true;
    sim_->addChip(chip(0x1111, 1));
    sim_->addChip(chip(0x1111, 0));
    startChipsAndBindRows(path("app.bin"));
    window_->onStartStop();
    ASSERT_TRUE(window_->batch.downloading());
    // Each chip, once downloaded, comes back as the next chip (a new CSN).
    runWindowUntil([this] {
        // Waits for three completed downloads per chip and at least six successes in the window's
        // count.
        return completedDownloads(0) >= 3 && completedDownloads(1) >= 3 && window_->batch.successCount() >= 6;
    });
    window_->onStartStop();
    EXPECT_GE(window_->batch.successCount(), 6);
    EXPECT_GE(window_->batch.totalCount(), window_->batch.successCount());
    for (int i = 0; i < 2; ++i) {
        const auto downloads = sim_->downloads(i);
        ASSERT_GE(downloads.size(), 3u);
        // Consecutive downloads on one chip must carry different CSNs, showing that the chip came
        // back as a new chip.
        EXPECT_NE(downloads[0].csn, downloads[1].csn);
        // The last download is left out because Stop may have cut it short.
        for (std::size_t d = 0; d + 1 < downloads.size(); ++d) {
            EXPECT_EQ(downloads[d].outcome, sim::DownloadOutcome::Completed) << downloads[d].detail;
        }
    }
    // A row whose chip was cut mid-download says so; after a chip that
    // completed it is Ready.
    if (sim_->downloads(0).back().outcome == sim::DownloadOutcome::Completed) {
        EXPECT_EQ(view_.rows[0].status, "Ready");
    } else {
        EXPECT_TRUE(view_.rows[0].status == "Stopped" || view_.rows[0].status == "Ready") << view_.rows[0].status;
    }
    // After Stop, the row's port is closed.
    EXPECT_FALSE(window_->batch.channel(0).port.isOpen);
}

// Eight Q8 chips at once, with a 120-second limit instead of the default 60, must each store the
// 30000-byte image; the counts must be exactly 8 successes out of 8.
TEST_F(EndToEndTest, EightChannelsAtOnce) {
    const Bytes application = patternBytes(30000, 8);
    writeFile(path("app.bin"), application);
    for (int i = 0; i < 8; ++i) {
        sim_->addChip(chip(0x1111, 1));
    }
    runBatch(path("app.bin"), 120);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(completed(i).image, application) << "chip " << i;
    }
    EXPECT_EQ(window_->batch.successCount(), 8);
    EXPECT_EQ(window_->batch.totalCount(), 8);
}

// A Q7 chip reports only once its flash is written, which may take longer
// than any reply: the channel waits for the report.
TEST_F(EndToEndTest, SlowFinalReportOfAQ7ChipIsAwaited) {
    writeFile(path("app.bin"), patternBytes(3000, 6));
    // With a 1000 ms reply timeout, the chip's final report comes 2000 ms after the flash write.
    // That is longer than the timeout, yet the download must still succeed.
    window_->config.timeOutMs = 1000;
    sim::ChipConfig q7 = chip(0x1111, 0);
    q7.finalReportDelayMs = window_->config.timeOutMs + 1000;
    sim_->addChip(q7);
    runBatch(path("app.bin"));
    EXPECT_EQ(completed(0).image, withCrcBigEndian(patternBytes(3000, 6)));
    EXPECT_EQ(window_->batch.successCount(), 1);
}

// Many chips identifying at once while the window thread converts a HEX image
// for each identity: a channel's identity, already queued, must stop its sync
// timer before the timer sends the sync pattern again. These chips answer a
// late sync pattern by identifying again, which would fail the channel.
TEST_F(EndToEndTest, ChipsIdentifyingAtOnceAreEachIdentifiedOnce) {
    constexpr int kChips = 12;
    // A 256 KiB image in HEX form makes each conversion take long enough for identities to pile
    // up.
    const Bytes application = patternBytes(256 * 1024, 5);
    writeFile(path("app.hex"), hexFileOf(application));
    for (int i = 0; i < kChips; ++i) {
        sim::ChipConfig config = chip(0x1111, 1);
        config.baud = 921600;
        config.resyncGuardMs = 50;
        sim_->addChip(config);
    }
    window_->config.downloadsGapTimeSecond = 0;
    startChipsAndBindRows(path("app.hex"));
    window_->onStartStop();
    ASSERT_TRUE(window_->batch.downloading());
    // Three rounds: every chip comes back as the next chip once downloaded.
    runWindowUntil([this] {
        for (int i = 0; i < kChips; ++i) {
            if (completedDownloads(i) < 3) return false;
        }
        return true;
    });
    window_->onStartStop();
    for (int i = 0; i < kChips; ++i) {
        const auto downloads = sim_->downloads(i);
        ASSERT_GE(downloads.size(), 3u) << "chip " << i << "\n" << logText();
        // The last one may have been cut short by Stop.
        for (std::size_t d = 0; d + 1 < downloads.size(); ++d) {
            // Exactly one identity per download shows that no stale sync pattern made the chip
            // identify again.
            EXPECT_EQ(downloads[d].identitiesSent, 1) << "chip " << i << " download " << d;
            EXPECT_EQ(downloads[d].outcome, sim::DownloadOutcome::Completed)
                << "chip " << i << " download " << d << ": " << downloads[d].detail;
            EXPECT_EQ(downloads[d].image, application) << "chip " << i << " download " << d;
        }
    }
}

}  // namespace
}  // namespace qv::test
