// Faults and outcomes in words: the fault syntax of the command line and of
// tests, and the outcome names of the summaries.
#include "sim/chip_sim.h"

#include <cctype>
#include <stdexcept>

namespace qv::sim {

namespace {

// Each message begins with the whole fault text in quotes, so the failing word shows in context.
std::invalid_argument bad(const std::string& text, const std::string& why) {
    return std::invalid_argument("fault \"" + text + "\": " + why);
}

// Base 0 lets stol read decimal, 0x-prefixed hex and 0-prefixed octal. The whole value must be
// consumed and must fall within low..high inclusive. Example: "0x10" gives 16, while "08" reads
// only "0" and is refused.
long parseNumber(const std::string& fault, const std::string& key, const std::string& value, long low, long high) {
    std::size_t used = 0;
    long number = 0;
    try {
        number = std::stol(value, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (value.empty() || used != value.size() || number < low || number > high) {
        throw bad(fault, key + " wants a number from " + std::to_string(low) + " to " + std::to_string(high) +
                             ", not \"" + value + "\"");
    }
    return number;
}

FaultPoint parsePoint(const std::string& fault, const std::string& value) {
    static const struct {
        const char* name;
        FaultStep step;
    } names[] = {
        {"step1", FaultStep::Identity},    {"identity", FaultStep::Identity},   {"step2", FaultStep::Step2},
        {"step3", FaultStep::Step3},       {"step4", FaultStep::Data},          {"data", FaultStep::Data},
        {"step5", FaultStep::Verify},      {"verify", FaultStep::Verify},       {"step6.1", FaultStep::ExtraHeader},
        {"step6.2", FaultStep::ExtraData}, {"step6.3", FaultStep::ExtraFinish}, {"step10", FaultStep::Final},
        {"final", FaultStep::Final},       {"key", FaultStep::KeyReport},
    };
    // A point is a step name, optionally followed by # and an ordinal from 1. Without the #, the
    // ordinal keeps the FaultPoint default. Example: "data#3" gives FaultStep::Data with ordinal
    // 3.
    const std::size_t hash = value.find('#');
    const std::string name = value.substr(0, hash);
    FaultPoint point;
    bool known = false;
    // Several names map to the same step, for example step4 and data.
    for (const auto& entry : names) {
        if (name == entry.name) {
            point.step = entry.step;
            known = true;
        }
    }
    if (!known) {
        throw bad(fault,
                  "unknown step \"" + name + "\" (step1 step2 step3 step4 step5 step6.1 step6.2 step6.3 step10 key)");
    }
    if (hash != std::string::npos) {
        point.ordinal = static_cast<int>(parseNumber(fault, "#", value.substr(hash + 1), 1, 1 << 30));
    }
    return point;
}

std::vector<std::uint8_t> parseBytes(const std::string& fault, const std::string& value) {
    std::string digits;
    for (char c : value) {
        // Colons and spaces are only skipped, so digits pair up wherever the separators fall.
        // "1:234" gives 0x12 0x34, and "12:3" is refused for an odd digit count.
        if (c == ':' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw bad(fault, "garbage wants hex bytes such as 12:34:56");
        }
        digits.push_back(c);
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        throw bad(fault, "garbage wants whole hex bytes such as 12:34:56");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

Fault parseFault(const std::string& text) {
    Fault fault;
    bool haveAt = false;
    int actions = 0;
    // Counts every action word, repeats included, so "crc,crc" fails the exactly-one rule.
    auto action = [&](FaultAction a) {
        fault.action = a;
        ++actions;
    };
    std::size_t begin = 0;
    // The <= lets the piece after the last comma be read. Empty pieces from doubled or trailing
    // commas are skipped, and empty text ends at the missing at=.
    while (begin <= text.size()) {
        std::size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(begin, end - begin);
        begin = end + 1;
        if (word.empty()) continue;
        const std::size_t equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const bool hasValue = equals != std::string::npos;
        const std::string value = hasValue ? word.substr(equals + 1) : std::string();
        auto needValue = [&] {
            if (!hasValue) throw bad(text, key + " wants a value (" + key + "=...)");
        };
        if (key == "at") {
            needValue();
            fault.at = parsePoint(text, value);
            haveAt = true;
        } else if (key == "status") {
            needValue();
            fault.status = static_cast<std::uint8_t>(parseNumber(text, key, value, 0, 255));
            action(FaultAction::Status);
        } else if (key == "crc") {
            action(FaultAction::CorruptCrc);
        } else if (key == "garbage") {
            // Without a value, the garbage bytes keep their default.
            if (hasValue) fault.garbage = parseBytes(text, value);
            action(FaultAction::Garbage);
        } else if (key == "delay") {
            needValue();
            fault.delayMs = static_cast<int>(parseNumber(text, key, value, 0, 3'600'000));
            action(FaultAction::Delay);
        } else if (key == "silence") {
            action(FaultAction::Silence);
        } else if (key == "disconnect") {
            action(FaultAction::Disconnect);
        } else if (key == "reset") {
            action(FaultAction::UsbReset);
        } else if (key == "reconnect") {
            needValue();
            fault.reconnectMs = static_cast<int>(parseNumber(text, key, value, 0, 3'600'000));
        } else if (key == "offline") {
            needValue();
            fault.offlineMs = static_cast<int>(parseNumber(text, key, value, 0, 3'600'000));
        } else if (key == "com") {
            needValue();
            // "next" is stored as -1; otherwise the value is a number from 1 to 999.
            fault.comAfter = value == "next" ? -1 : static_cast<int>(parseNumber(text, key, value, 1, 999));
        } else if (key == "always") {
            fault.always = true;
        } else if (key == "once") {
            fault.always = false;
        } else {
            throw bad(text, "unknown word \"" + key + "\"");
        }
    }
    if (!haveAt) throw bad(text, "at=<step> is missing");
    if (actions != 1) {
        throw bad(text, "give exactly one of status=, crc, garbage, delay=, silence, disconnect, reset");
    }
    return fault;
}

const char* outcomeName(DownloadOutcome outcome) {
    switch (outcome) {
        case DownloadOutcome::InProgress: return "in progress";
        case DownloadOutcome::Completed: return "completed";
        case DownloadOutcome::KeyWritten: return "key written";
        case DownloadOutcome::Refused: return "refused";
        case DownloadOutcome::Abandoned: return "abandoned";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

}  // namespace qv::sim
