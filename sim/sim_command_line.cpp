/*
 * Turns the argument list into a SimCommandLine. Options are read in order into one template
 * ChipConfig, which is then copied once per chip, with the CSN spaced out per chip; faults are
 * attached last to the chips they name. The number helpers check format and range, and they throw
 * std::invalid_argument with a message meant for the user. The same exception type reports unknown
 * options and missing values. A repeated option overwrites the earlier value, except --fault,
 * which accumulates. --help skips the checks that follow the loop.
 */
#include "sim/sim_command_line.h"

#include <cctype>
#include <stdexcept>

namespace qv::sim {

namespace {

std::invalid_argument usageError(const std::string& text) { return std::invalid_argument(text); }

// Base 0 accepts decimal, 0x-prefixed hex and leading-0 octal: "0x10" gives 16 and "010" gives 8.
// A value is accepted only if every character was consumed and the result lies within [low, high].
long long number(const std::string& option, const std::string& value, long long low, long long high) {
    std::size_t used = 0;
    long long result = 0;
    try {
        result = std::stoll(value, &used, 0);
    } catch (const std::exception&) {
        // A parse failure or an overflow sets used to 0, so the check below reports it with the
        // same message as an out-of-range value.
        used = 0;
    }
    // The empty case is tested on its own because, for an empty string, used and the size are both
    // 0 and would match.
    if (value.empty() || used != value.size() || result < low || result > high) {
        throw usageError(option + " wants a number from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not \"" + value + "\"");
    }
    return result;
}

// An optional 0x or 0X prefix is dropped, and between 1 and maxDigits hex digits must remain. For
// example, "0x1f" with maxDigits 4 gives 31. The callers here allow at most 12 digits, so stoull
// always gets a value that fits.
std::uint64_t hexNumber(const std::string& option, const std::string& value, std::size_t maxDigits) {
    std::string digits = value;
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits = digits.substr(2);
    if (digits.empty() || digits.size() > maxDigits) {
        throw usageError(option + " wants at most " + std::to_string(maxDigits) + " hex digits");
    }
    for (char c : digits) {
        // The cast to unsigned char keeps a negative char value away from isxdigit, for which such
        // a value is undefined.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw usageError(option + " wants hex digits, not \"" + value + "\"");
        }
    }
    return std::stoull(digits, nullptr, 16);
}

// The named stages are matched first. Any other text must be a hex word of at most four digits.
std::uint16_t stageValue(const std::string& value) {
    if (value == "product") return kStageProduct;
    if (value == "debug") return kStageDebug;
    if (value == "test") return kStageTest;
    if (value == "scrap") return kStageScrap;
    return static_cast<std::uint16_t>(hexNumber("--stage", value, 4));
}

std::array<std::uint8_t, 16> esnValue(const std::string& value) {
    // Each pair of digits becomes one byte, first pair first. For example, a value starting
    // "00112233" gives esn[0] = 0x00, esn[1] = 0x11, esn[2] = 0x22 and esn[3] = 0x33.
    const std::string digits = value.rfind("0x", 0) == 0 ? value.substr(2) : value;
    if (digits.size() != 32) throw usageError("--esn wants 32 hex digits");
    std::array<std::uint8_t, 16> esn{};
    for (std::size_t i = 0; i < 16; ++i) {
        esn[i] = static_cast<std::uint8_t>(hexNumber("--esn", digits.substr(2 * i, 2), 2));
    }
    return esn;
}

// "chip=0+2," in front of a fault picks the chips it is for.
std::vector<int> takeChipList(std::string& faultText, int count) {
    // Without a chip= prefix, the fault goes to every chip from 0 to count-1, and faultText is
    // left as it was.
    std::vector<int> chips;
    if (faultText.rfind("chip=", 0) != 0) {
        for (int i = 0; i < count; ++i) chips.push_back(i);
        return chips;
    }
    const std::size_t comma = faultText.find(',');
    // The list is the text between "chip=" (5 characters) and the first comma, and faultText keeps
    // only what follows that comma. For example, "chip=0+2,at=step4,crc" gives the list "0+2" and
    // the fault text "at=step4,crc".
    const std::string list = faultText.substr(5, comma == std::string::npos ? std::string::npos : comma - 5);
    faultText = comma == std::string::npos ? std::string() : faultText.substr(comma + 1);
    std::size_t begin = 0;
    // Looping while begin <= size means the last entry still reaches number(). Tracing "0+2": "0"
    // is read, then "2", then begin becomes 4 and the loop ends. An empty entry, as in "0++2" or
    // "chip=,", is rejected by number(), and so is any index of count or more.
    while (begin <= list.size()) {
        std::size_t end = list.find('+', begin);
        if (end == std::string::npos) end = list.size();
        chips.push_back(static_cast<int>(number("--fault chip=", list.substr(begin, end - begin), 0, count - 1)));
        begin = end + 1;
    }
    return chips;
}

}  // namespace

std::string simUsage() {
    return "usage: quorvel_chip_sim --dir <programDir> [--count N] [options]\n"
           "\n"
           "Publishes N simulated quorvel chips as COM<n> in <programDir>/ports/, each on\n"
           "its own pseudo-terminal, prints their COM names one per line and runs until\n"
           "SIGINT or SIGTERM, then removes its ports again.\n"
           "\n"
           "Ports:\n"
           "  --dir DIR               program directory (its ports/ is created if missing)\n"
           "  --count N               number of chips (default 1)\n"
           "  --first-com N           lowest COM number to use (default 3)\n"
           "  --usb chip|uart|none    COM<n>.usb: chip USB port 7c5a:6001 (default),\n"
           "                          USB-UART adapter 0403:6001, or no file\n"
           "  --usb-id VVVV:PPPP      write this USB id instead\n"
           "Chip:\n"
           "  --series q7|q8          chip series, CInfo 0 or 1 (default q8)\n"
           "  --cinfo N               CInfo word as given (overrides --series)\n"
           "  --stage S               product, debug (default), test, scrap or a hex word\n"
           "  --csn HEX               CSN of chip 0 (12 hex digits); chip i adds i*0x100000\n"
           "  --csn-step N            added to the CSN after each completed download\n"
           "                          (default 1: the next chip; 0: the same chip stays)\n"
           "  --esn HEX               ESN (32 hex digits)\n"
           "  --timing HEX            both timing words (default 0x0014: 20 ms, x1)\n"
           "  --debug-timing HEX      the timing word of the debug stage\n"
           "  --product-timing HEX    the timing word of the product stage\n"
           "  --einfo N, --app-version N\n"
           "  --no-key-only           a debug-stage Q8 chip takes a signed image whole\n"
           "  --flash-size BYTES      largest image a chip takes (default 8 MiB)\n"
           "Line:\n"
           "  --baud N                bytes in and out no faster than N baud carries them\n"
           "                          (10 bits a byte; default unpaced)\n"
           "  --turnaround-us N       from the end of a frame to the start of its reply\n"
           "Behaviour:\n"
           "  --verify-ms N           from the last packet's reply to the verify report\n"
           "  --final-ms N            from the verify report to the final report (Q7)\n"
           "  --key-ms N              from the step-3 reply to the key report (key-only)\n"
           "  --after-download auto|wait|reset\n"
           "                          wait for the next sync pattern, or drop off the bus\n"
           "                          and come back (auto: reset for a chip USB port)\n"
           "  --on-close auto|stay|reset|first\n"
           "                          when the host closes the port, drop off the bus and\n"
           "                          come back (auto: reset for a chip USB port; first:\n"
           "                          the first close only)\n"
           "  --reset-after-ms N      drop off at the latest N ms after a download\n"
           "                          (default: once the host has closed the port)\n"
           "  --reset-offline-ms N    time off the bus (default 300)\n"
           "  --reset-spread-ms N     each time off the bus up to N ms longer, at random\n"
           "  --drop-after-close-ms N a reset on the close drops the port N ms later\n"
           "  --bounces N             after a reset, come and go N times more (the chip\n"
           "                          deaf meanwhile) before staying\n"
           "  --bounce-up-ms N        how long a bouncing port stays each time (default 30)\n"
           "  --reset-com same|next|N COM number to come back as (default same)\n"
           "  --fault FAULT           repeatable; FAULT is [chip=I[+J...],]at=STEP[#N],ACTION\n"
           "                          [,always] with STEP step1..step5, step6.1, step6.2,\n"
           "                          step6.3, step10 or key, and ACTION one of status=S,\n"
           "                          crc, garbage[=12:34], delay=MS, silence,\n"
           "                          disconnect[,reconnect=MS], reset[,offline=MS][,com=N|next]\n"
           "                          #N: the N-th time in a download (step4, step6.2: the\n"
           "                          N-th packet); without it every time. A fault strikes\n"
           "                          once unless `always` is given\n"
           "Output:\n"
           "  --out DIR               write what each chip receives to DIR/chip<i>/<n>/\n"
           "  -v, --verbose           every event of every chip on standard error\n"
           "  -q, --quiet             not even the end of each download on standard error\n"
           "  -h, --help              this text\n";
}

// Everything chip-related goes into the one template `chip`. --count, --csn, --series and --cinfo,
// and all --fault options, take effect only after the loop, so their position relative to other
// options does not matter.
SimCommandLine parseSimCommandLine(const std::vector<std::string>& arguments) {
    SimCommandLine line;
    ChipConfig chip;
    long long count = 1;
    bool csnGiven = false;
    std::optional<std::int16_t> cInfo;
    std::int16_t series = kCInfoQ8;
    std::vector<std::string> faults;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Advances i past the value, so the loop does not read the value again as an option. An
        // option at the end of the list throws instead.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) throw usageError(option + " wants a value");
            return arguments[++i];
        };
        if (option == "-h" || option == "--help") {
            line.help = true;
        } else if (option == "-v" || option == "--verbose") {
            line.verbose = true;
        } else if (option == "-q" || option == "--quiet") {
            line.quiet = true;
        } else if (option == "--dir") {
            line.options.programDir = value();
        } else if (option == "--count") {
            // The count is capped at 999, the highest COM number that pickCom will hand out.
            count = number(option, value(), 1, 999);
        } else if (option == "--first-com") {
            line.options.firstCom = static_cast<int>(number(option, value(), 1, 999));
        } else if (option == "--usb") {
            const std::string& kind = value();
            if (kind == "chip")
                chip.usb = UsbIdentity::ChipPort;
            else if (kind == "uart")
                chip.usb = UsbIdentity::UartAdapter;
            else if (kind == "none")
                chip.usb = UsbIdentity::None;
            else
                throw usageError("--usb wants chip, uart or none");
        } else if (option == "--usb-id") {
            chip.usbId = value();
            const std::size_t colon = chip.usbId.find(':');
            if (colon == std::string::npos) throw usageError("--usb-id wants VVVV:PPPP");
            // Both halves must be one to four hex digits. The parsed numbers are discarded, and
            // usbId keeps the text as given.
            hexNumber(option, chip.usbId.substr(0, colon), 4);
            hexNumber(option, chip.usbId.substr(colon + 1), 4);
        } else if (option == "--series") {
            const std::string& name = value();
            if (name == "q7" || name == "Q7")
                series = kCInfoQ7;
            else if (name == "q8" || name == "Q8")
                series = kCInfoQ8;
            else
                throw usageError("--series wants q7 or q8");
        } else if (option == "--cinfo") {
            // Kept in an optional, so --cinfo wins over --series whichever comes first; the two
            // are resolved after the loop.
            cInfo = static_cast<std::int16_t>(number(option, value(), -32768, 32767));
        } else if (option == "--stage") {
            chip.identity.stage = stageValue(value());
        } else if (option == "--csn") {
            chip.identity.csn = hexNumber(option, value(), 12);
            csnGiven = true;
        } else if (option == "--csn-step") {
            chip.csnStep = static_cast<std::uint64_t>(number(option, value(), 0, 0xFFFFFFFF));
        } else if (option == "--esn") {
            chip.identity.esn = esnValue(value());
        } else if (option == "--timing") {
            // --timing sets both words. A later --debug-timing or --product-timing changes one of
            // them, but an earlier one is overwritten by --timing.
            chip.identity.debugTiming = static_cast<std::uint16_t>(hexNumber(option, value(), 4));
            chip.identity.productTiming = chip.identity.debugTiming;
        } else if (option == "--debug-timing") {
            chip.identity.debugTiming = static_cast<std::uint16_t>(hexNumber(option, value(), 4));
        } else if (option == "--product-timing") {
            chip.identity.productTiming = static_cast<std::uint16_t>(hexNumber(option, value(), 4));
        } else if (option == "--einfo") {
            chip.identity.eInfo = static_cast<std::int16_t>(number(option, value(), -32768, 32767));
        } else if (option == "--app-version") {
            // The upper bound of 65535 lets the version be given as an unsigned 16-bit value. The
            // cast then wraps it, so 65535 is stored as -1.
            chip.identity.appVersion = static_cast<std::int16_t>(number(option, value(), -32768, 65535));
        } else if (option == "--no-key-only") {
            chip.keyOnlyInDebugStage = false;
        } else if (option == "--flash-size") {
            chip.flashSize = static_cast<std::uint32_t>(number(option, value(), 1, 0xFFFFFFFF));
        } else if (option == "--baud") {
            // The lower bound is 50, so a baud given here is always above 0, and
            // LinePacer::paced() is then true.
            chip.baud = static_cast<long>(number(option, value(), 50, 100'000'000));
        } else if (option == "--turnaround-us") {
            chip.turnaroundUs = static_cast<int>(number(option, value(), 0, 10'000'000));
        } else if (option == "--verify-ms") {
            chip.verifyDelayMs = static_cast<int>(number(option, value(), 0, 3'600'000));
        } else if (option == "--final-ms") {
            chip.finalReportDelayMs = static_cast<int>(number(option, value(), 0, 3'600'000));
        } else if (option == "--key-ms") {
            chip.keyReportDelayMs = static_cast<int>(number(option, value(), 0, 3'600'000));
        } else if (option == "--after-download") {
            const std::string& mode = value();
            if (mode == "auto")
                chip.afterDownload = AfterDownload::Auto;
            else if (mode == "wait")
                chip.afterDownload = AfterDownload::AwaitSync;
            else if (mode == "reset")
                chip.afterDownload = AfterDownload::UsbReset;
            else
                throw usageError("--after-download wants auto, wait or reset");
        } else if (option == "--on-close") {
            const std::string& mode = value();
            if (mode == "auto")
                chip.onHostClose = OnHostClose::Auto;
            else if (mode == "stay")
                chip.onHostClose = OnHostClose::Stay;
            else if (mode == "reset")
                chip.onHostClose = OnHostClose::Reset;
            else if (mode == "first")
                chip.onHostClose = OnHostClose::FirstOnly;
            else
                throw usageError("--on-close wants auto, stay, reset or first");
        } else if (option == "--reset-after-ms") {
            chip.resetAfterMs = static_cast<int>(number(option, value(), 0, 3'600'000));
        } else if (option == "--reset-offline-ms") {
            chip.resetOfflineMs = static_cast<int>(number(option, value(), 0, 3'600'000));
        } else if (option == "--reset-spread-ms") {
            chip.resetOfflineSpreadMs = static_cast<int>(number(option, value(), 0, 3'600'000));
        } else if (option == "--drop-after-close-ms") {
            chip.dropAfterCloseMs = static_cast<int>(number(option, value(), 0, 3'600'000));
        } else if (option == "--bounces") {
            chip.bounces = static_cast<int>(number(option, value(), 0, 100));
        } else if (option == "--bounce-up-ms") {
            chip.bounceUpMs = static_cast<int>(number(option, value(), 0, 3'600'000));
        } else if (option == "--reset-com") {
            const std::string& com = value();
            // "same" is stored as 0, "next" as -1, and a number as that COM number. goOffBus and
            // comeBack read these codes as comAfter: keep the old number, avoid the old number, or
            // use exactly this one.
            chip.resetComAfter = com == "same" ? 0 : com == "next" ? -1 : static_cast<int>(number(option, com, 1, 999));
        } else if (option == "--fault") {
            faults.push_back(value());
        } else if (option == "--out") {
            line.options.outputDir = value();
        } else {
            throw usageError("unknown option " + option);
        }
    }
    // Returned before --dir is checked, so -h works on its own. Options before it must still
    // parse, or they throw first.
    if (line.help) return line;
    if (line.options.programDir.empty()) throw usageError("--dir is missing");
    chip.identity.cInfo = cInfo ? *cInfo : series;
    line.options.keepData = false;

    for (long long i = 0; i < count; ++i) {
        ChipConfig one = chip;
        if (csnGiven)
            one.identity.csn = (chip.identity.csn + (static_cast<std::uint64_t>(i) << 20)) & 0xFFFFFFFFFFFFull;
        line.chips.push_back(std::move(one));
    }
    // Taken by value because takeChipList strips the chip= prefix from its argument. parseFault
    // then sees only the rest of the text.
    for (std::string faultText : faults) {
        const std::vector<int> targets = takeChipList(faultText, static_cast<int>(count));
        const Fault fault = parseFault(faultText);
        // The targets come from number() with the range 0 to count-1, and chips holds exactly
        // count entries, so each target is a valid index.
        for (int target : targets) line.chips[static_cast<std::size_t>(target)].faults.push_back(fault);
    }
    return line;
}

}  // namespace qv::sim
