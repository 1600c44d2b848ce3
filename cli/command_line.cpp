/*
 * Turns the program's arguments into the fields of an unattended run and checks them.
 * groupArguments cuts the argument list into option records, storing each record's values last
 * first. applyOptions copies the records into CommandLineOptions, and each check function then
 * throws CommandLineError through failUsage, leaving the text in options.message. Option names
 * match whatever their case. The call order is parseCommandLine, applyOptions, then the checks;
 * listPortsForLog also rewrites each port name into its normal spelling.
 */
#include "cli/command_line.h"

#include "log/download_log.h"
#include "platform/files.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace qv {
namespace {

// An exact match that ignores case: "-F" matches "-f", but "-fx" does not. Both the end of `a` and
// b's terminator must be reached together.
bool sameOptionName(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

// The message is stored before the throw, so the caller still has it after catching.
[[noreturn]] void failUsage(CommandLineOptions& options, std::string message) {
    options.message = message;
    throw CommandLineError(message);
}

// The first pending argument is the name, and the rest are stored reversed: "-port COM3 COM4"
// gives the values COM4, COM3. rend() - 1 leaves out the name.
void closePending(std::vector<std::string>& pending, std::vector<OptionRecord>& records) {
    if (pending.empty()) return;
    OptionRecord record;
    record.name = pending.front();
    record.values.assign(pending.rbegin(), pending.rend() - 1);
    records.push_back(std::move(record));
    pending.clear();
}

}  // namespace

// "USB" in any case, or "COM" followed by 1 to 3 digits that make 1 to 999. "com007" passes as 7,
// "COM0" fails, and "COM1000" is too long.
bool isPortChoice(const std::string& name) {
    if (sameOptionName(name, "USB")) return true;
    if (name.size() < 4 || name.size() > 6 || !sameOptionName(name.substr(0, 3), "COM")) return false;
    int number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        number = number * 10 + (name[i] - '0');
    }
    return number >= 1 && number <= 999;
}

std::string normalPortChoice(const std::string& name) {
    if (sameOptionName(name, "USB")) return "USB";
    // isPortChoice has already made sure only digits follow, so stoi drops the leading zeros:
    // "com03" gives "COM3".
    return "COM" + std::to_string(std::stoi(name.substr(3)));
}

// The first argument opens a record even when it has no '-': "x -f a" gives a record named "x" and
// a record "-f" holding "a".
std::vector<OptionRecord> groupArguments(const std::vector<std::string>& arguments) {
    std::vector<OptionRecord> records;
    std::vector<std::string> pending;
    for (const std::string& argument : arguments) {
        // Only a leading '-' makes an option name: paths such as
        // /tmp/fw-1.bin stay values.
        if (!argument.empty() && argument.front() == '-') closePending(pending, records);
        pending.push_back(argument);
    }
    closePending(pending, records);
    return records;
}

bool parseCommandLine(CommandLineOptions& options, const std::vector<std::string>& arguments) {
    // Only the program name: window mode, and nothing is logged.
    if (arguments.size() <= 1) return false;

    // Each argument, the program included, is followed by a tab.
    std::string echo = "all command param:";
    for (std::size_t i = 0; i < arguments.size(); ++i) echo += arguments[i] + "\t";
    echo += "\n";
    logWrite(echo);

    // Any exception thrown while grouping means command-line mode is off and the call returns
    // false.
    try {
        options.records = groupArguments(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    } catch (const std::exception&) {
        logWrite("input parameters process error\n");
        options.commandLineMode = false;
        return false;
    }
    options.commandLineMode = true;
    return true;
}

// The value saturates at 2^31, so a minus sign can reach the lowest 32-bit value while a plus
// value is held to the highest. "-99999999999" gives -2,147,483,648, "12abc" gives 12, and "abc"
// gives 0. Saturating each step keeps value * 10 far inside 64 bits.
std::int32_t readDecimal(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min(value * 10 + (text[i] - '0'), kLimit);
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min(value, kLimit - 1));
}

bool asksForJsonOutput(const CommandLineOptions& options) {
    return std::any_of(options.records.begin(), options.records.end(),
                       [](const OptionRecord& record) { return sameOptionName(record.name, "-json"); });
}

void applyOptions(CommandLineOptions& options) {
    for (const OptionRecord& record : options.records) {
        // Within one -port record the names go in as stored, last first: "-port COM3 COM4" appends
        // COM4, then COM3. Records are taken in the order given.
        if (sameOptionName(record.name, "-port")) {
            options.portOptionSeen = true;
            options.portNames.insert(options.portNames.end(), record.values.begin(), record.values.end());
        } else if (sameOptionName(record.name, "-f")) {
            options.fileOptionSeen = true;
            // Values are stored last first, so the value given first wins.
            for (const std::string& value : record.values) options.imageFile = value;
        } else if (sameOptionName(record.name, "-d")) {
            options.traceFrames = true;
        } else if (sameOptionName(record.name, "-timeout")) {
            // The front value is the one given last: "-timeout 5 30" gives 30. No value gives 0,
            // which runLimitMs turns into the default. A later -timeout record overrides an
            // earlier one.
            options.timeoutSeconds = record.values.empty() ? 0 : readDecimal(record.values.front());
        } else if (sameOptionName(record.name, "-records")) {
            options.recordsOptionSeen = true;
            // A -records without a value leaves the file unset, and checkRecordsOption then
            // refuses it.
            for (const std::string& value : record.values) options.recordsFile = value;
        } else if (sameOptionName(record.name, "-metrics")) {
            options.metricsOptionSeen = true;
            for (const std::string& value : record.values) options.metricsFile = value;
        } else if (sameOptionName(record.name, "-json")) {
            options.jsonOutput = true;
        } else if (sameOptionName(record.name, "-continuous")) {
            options.continuous = true;
        } else if (sameOptionName(record.name, "-label")) {
            // A -label without a value adds an empty label, so that checkLabelOptions refuses it.
            if (record.values.empty()) options.labels.emplace_back();
            // Values are stored last first.
            options.labels.insert(options.labels.end(), record.values.rbegin(), record.values.rend());
        }
    }
}

void listPortsForLog(CommandLineOptions& options, const std::function<PortNameSet()>& listPresentPorts) {
    if (!options.portOptionSeen) failUsage(options, "no -port");
    if (options.portNames.empty()) failUsage(options, "no com(s)");
    // Up to kMaxChannels names pass, so 101 fail.
    if (options.portNames.size() > kMaxChannels) {
        failUsage(options, "too many com(s) [" + std::to_string(options.portNames.size()) + "], at most " +
                               std::to_string(kMaxChannels));
    }
    for (std::string& name : options.portNames) {
        if (!isPortChoice(name)) failUsage(options, "bad com name [" + name + "]");
        name = normalPortChoice(name);
    }

    std::string listing = "print coms start:\n";
    for (const std::string& name : listPresentPorts()) listing += name + "\n";
    listing += "print coms end:\n";
    logWrite(listing);
}

void checkImageOption(CommandLineOptions& options) {
    if (!options.fileOptionSeen) failUsage(options, "no -f");
    // The check of an empty path sits before the existence test, so an empty value is a usage
    // error.
    if (options.imageFile.empty()) failUsage(options, "input file path [" + options.imageFile + "] is empty");
    if (!fileExists(options.imageFile)) {
        // A missing file throws a plain std::runtime_error, not a CommandLineError, after setting
        // the message.
        options.message = "input file path [" + options.imageFile + "] is not exist";
        throw std::runtime_error(options.message);
    }
}

// Labels are checked in the order given, and the first bad one throws. A repeated key keeps its
// later value through setRecordLabel.
std::vector<RecordLabel> checkLabelOptions(CommandLineOptions& options) {
    std::vector<RecordLabel> labels;
    for (const std::string& text : options.labels) {
        const std::optional<RecordLabel> label = parseRecordLabel(text);
        if (!label) {
            failUsage(options, "bad -label [" + text +
                                   "]: key=value expected (a key of letters, digits, '_', '-' or '.'; "
                                   "a value without ';')");
        }
        setRecordLabel(labels, *label);
    }
    return labels;
}

void checkRecordsOption(CommandLineOptions& options) {
    // An empty value passes and turns records off. Only a -records given with no value at all
    // fails.
    if (options.recordsOptionSeen && !options.recordsFile) failUsage(options, "no file after -records");
}

void checkMetricsOption(CommandLineOptions& options) {
    if (options.metricsOptionSeen && !options.metricsFile) failUsage(options, "no file after -metrics");
}

// Zero or negative gives 60,000 ms, and 5 gives 5,000 ms. The product is taken in 64 bits, so
// 3,000,000 s (3e9 ms) is clamped to 2,147,483,647 instead of wrapping.
std::uint32_t runLimitMs(std::int32_t timeoutSeconds) {
    if (timeoutSeconds <= 0) return kDefaultRunLimitMs;
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(std::int64_t{timeoutSeconds} * 1000, std::int64_t{kMaxRunLimitMs}));
}

// arguments[0] is skipped, with an empty list guarded. Unlike option names, the match is exact and
// case-sensitive.
bool asksForHelp(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                       [](const std::string& argument) { return argument == "-h" || argument == "--help"; });
}

std::string usageText() {
    return "usage: quorvel_batch_download_tool -port <COMn|USB>... -f <image> [-timeout <seconds>] [-d]\n"
           "                                   [-records <file>] [-json] [-continuous] [-label <key=value>]...\n"
           "                                   [-metrics <file>]\n"
           "  -port        the channels' ports: COM3, COM4, ..., or USB once per channel on a chip's\n"
           "               own USB port; repeat it or list several\n"
           "  -f           the firmware image (.hex, .bin, .sig, .sigx, .sigx_1)\n"
           "  -timeout     limit of the whole run in seconds (default 60; with -continuous, none)\n"
           "  -d           write every frame to the download log\n"
           "  -records     the file the attempts' records are appended to (default log/records.jsonl\n"
           "               in the station directory; a relative path is taken from the working\n"
           "               directory; an empty value writes none)\n"
           "  -json        print the records, one JSON object a line, instead of the result lines\n"
           "  -continuous  a station: chip after chip on every channel until SIGINT or SIGTERM\n"
           "  -label       a label every record carries (lot=A17); repeat it for more; it wins over\n"
           "               the same key in the INI key recordLabels\n"
           "  -metrics     the station's figures for a metrics scraper, rewritten every 10 s and at the\n"
           "               end (a node exporter's textfile directory, name.prom); wins over the INI\n"
           "               key metricsFile; a relative path is taken from the working directory\n"
           "  -h           this text (also --help)\n"
           "Without arguments the tool opens its window (a display is needed).\n"
           "Exit status: 0 every channel succeeded, 1 a channel failed or the time limit ended the run,\n"
           "2 the run could not start. A -continuous run that was stopped gives 0.\n";
}

}  // namespace qv
