// A headless station left to run: its counters survive a SIGKILL within a
// minute's worth of downloads, SIGUSR1 after a log rotator moved the logs
// away starts new ones and ends nothing, the size cap holds the logs, and a
// restart keeps the killed session's logs as .1.
#include "station_process.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <set>

namespace qv {
namespace {

using namespace test;
using Json = nlohmann::json;

long counter(const std::string& ini, const std::string& key) {
    const auto at = ini.find("\n" + key + "=");
    return at == std::string::npos ? -1 : std::atol(ini.c_str() + at + key.size() + 2);
}

// "2024-03-07T09:05:03.045Z" in seconds since 1970.
std::time_t utcSeconds(const std::string& iso) {
    std::tm parts{};
    ::strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    return ::timegm(&parts);
}

std::vector<std::string> logLines(const std::string& path) {
    std::vector<std::string> lines = linesOf(readFile(path));
    std::erase(lines, std::string("file log"));
    return lines;
}

TEST(LongRunningStation, CountersSurviveAKillLogsRotateAndStayUnderTheirCap) {
    TempDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    const std::string station = scratch.file("station");
    const std::string image = scratch.file("fw.bin");
    writeFile(image, std::string(3000, '\x42'));
    ::chmod(image.c_str(), 0644);
    SimulatedStation chips(station, 4);
    const std::string ini = station + "/QVZurazUvirer.ini";
    writeFile(ini, "[MainConfig Setting]\ntimeOutMs=2000\ndownloadsGapTimeSecond=0\nlogMaxMB=1\nlogKeep=2\n");
    giveToUser(ini);
    const std::string log = station + "/log/download.log";
    std::vector<std::string> arguments{QV_BIN_DIR "/quorvel_batch_download_tool", "-d", "-port"};
    arguments.insert(arguments.end(), chips.ports().begin(), chips.ports().end());
    arguments.insert(arguments.end(), {"-f", image, "-continuous"});

    // The service manager: a watchdog of one second, so a ping every half.
    NotifySocket manager(scratch.file("notify"));
    std::atomic<long> portsOpenAtReady{-1};
    manager.onMessage = [&](const std::string& text) {
        if (text == "READY=1") portsOpenAtReady = static_cast<long>(countOf(readFile(log), "打开成功"));
    };
    const std::vector<std::string> environment{"QV_STATION_DIR=" + station, "NOTIFY_SOCKET=" + scratch.file("notify"),
                                               "WATCHDOG_USEC=1000000"};
    const auto started = std::chrono::steady_clock::now();
    {
        Process tool(arguments, environment, scratch.file("out"), scratch.file("err"));
        std::this_thread::sleep_for(15s);

        // A rotator moves the log away, then asks for a reopen.
        const std::string moved = station + "/log/download.log.rotated";
        std::filesystem::rename(log, moved);
        std::this_thread::sleep_for(200ms);
        tool.signal(SIGUSR1);
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(log); }, 5s)) << readFile(scratch.file("err"));
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(tool.running()) << "SIGUSR1 ended the station";
        const std::vector<std::string> before = logLines(moved);
        const std::vector<std::string> after = logLines(log);
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(readFile(moved).back(), '\n');
        // Stamped lines (to the millisecond) are told apart; raw trace lines repeat.
        const auto stamped = [](const std::string& line) { return line.rfind("{[", 0) == 0; };
        std::set<std::string> earlier;
        for (const std::string& line : before) {
            if (stamped(line)) earlier.insert(line);
        }
        for (const std::string& line : after) {
            EXPECT_TRUE(!stamped(line) || earlier.count(line) == 0) << "in both files: " << line;
        }

        std::this_thread::sleep_until(started + 75s);
        tool.signal(SIGKILL);
        tool.wait(10s);
    }
    const std::time_t killedAt = std::time(nullptr);

    // Ready once the four ports were open; the figures line as the status;
    // the watchdog pinged every half second all along.
    EXPECT_EQ(manager.messages("READY=1").size(), 1u);
    EXPECT_EQ(portsOpenAtReady.load(), 4);
    const auto statuses = manager.messages("STATUS=");
    ASSERT_EQ(statuses.size(), 1u) << "one figures line a minute";
    EXPECT_NE(readFile(scratch.file("out")).find("station: " + statuses[0].text.substr(7) + "\n"), std::string::npos)
        << statuses[0].text;
    const auto pings = manager.messages("WATCHDOG=1");
    EXPECT_GE(pings.size(), 120u);
    for (std::size_t i = 1; i < pings.size(); ++i) {
        EXPECT_LT(pings[i].at - pings[i - 1].at, 900ms) << "ping " << i;
    }

    // Counters: saved at least once a minute, never ahead of the records.
    long recorded = 0, lastMinute = 0;
    for (const std::string& line : linesOf(readFile(station + "/log/records.jsonl"))) {
        const Json r = Json::parse(line);
        if (r["result"] != "success") continue;
        ++recorded;
        if (utcSeconds(r["ended"]) >= killedAt - 61) ++lastMinute;
    }
    const long saved = counter(readFile(ini), "successCount");
    EXPECT_GT(saved, 0) << readFile(ini);
    EXPECT_LE(saved, recorded);
    EXPECT_LE(recorded - saved, lastMinute) << "the counters lag the records by more than a minute";

    // The cap: no file over 1 MiB, no more than the current one and two rolled.
    for (const std::string name : {"download.log", "serial.log"}) {
        const std::string path = station + "/log/" + name;
        EXPECT_TRUE(std::filesystem::exists(path + ".1")) << name << " never rolled";
        EXPECT_FALSE(std::filesystem::exists(path + ".3")) << name;
        for (const std::string suffix : {"", ".1", ".2"}) {
            if (!std::filesystem::exists(path + suffix)) continue;
            EXPECT_LE(std::filesystem::file_size(path + suffix), 1024u * 1024u) << name << suffix;
            const std::string text = readFile(path + suffix);
            EXPECT_EQ(text.back(), '\n') << name << suffix;
        }
    }

    // A restart keeps the killed session's logs as .1.
    const std::string killedLog = readFile(log);
    const std::string killedTrace = readFile(station + "/log/serial.log");
    const std::size_t messagesBefore = manager.messages().size();
    {
        // Without frame traces and stopped once ready: well within the cap,
        // so the killed session's files are .1 and nothing rolled them on.
        std::erase(arguments, std::string("-d"));
        Process tool(arguments, environment, scratch.file("out2"), scratch.file("err2"));
        ASSERT_TRUE(waitUntil([&] { return manager.messages("READY=1").size() == 2; }, 30s));
        tool.signal(SIGTERM);
        EXPECT_EQ(tool.wait(30s), 0) << readFile(scratch.file("err2"));
    }
    // SIGTERM: stopping, then the records of the attempts it cut short.
    const auto all = manager.messages();
    ASSERT_GT(all.size(), messagesBefore);
    EXPECT_EQ(manager.messages("STOPPING=1").size(), 1u);
    for (const std::string& line : linesOf(readFile(station + "/log/records.jsonl"))) {
        EXPECT_TRUE(Json::accept(line)) << line.substr(0, 120);
    }
    EXPECT_EQ(readFile(log + ".1"), killedLog);
    EXPECT_EQ(readFile(station + "/log/serial.log.1"), killedTrace);
    EXPECT_EQ(readFile(log).rfind("file log\n", 0), 0u);
}

}  // namespace
}  // namespace qv
