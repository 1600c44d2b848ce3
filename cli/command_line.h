#pragma once
// The command line of an unattended run: "-port" names, "-f" image, "-d" frame
// tracing and "-timeout" seconds. Arguments are grouped into option records,
// the records are applied to the fields, and the fields are checked before the
// run starts.
#include "log/download_record.h"
#include "serial/port_name_order.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {

// One option name and the values that followed it, the value given last first.
struct OptionRecord {
    std::string name;
    std::vector<std::string> values;
    bool operator==(const OptionRecord&) const = default;
};

struct CommandLineOptions {
    std::vector<std::string> portNames;
    std::string imageFile;
    std::vector<OptionRecord> records;
    bool traceFrames = false;
    bool commandLineMode = false;
    std::int32_t timeoutSeconds = 0;
    bool portOptionSeen = false;
    bool fileOptionSeen = false;
    std::string message;  // text of the last check failure
    // "-records FILE": the records file (empty: none); absent, the default.
    std::optional<std::string> recordsFile;
    bool recordsOptionSeen = false;
    // "-metrics FILE": the metrics file (empty: none); absent, the INI key's.
    std::optional<std::string> metricsFile;
    bool metricsOptionSeen = false;
    bool jsonOutput = false;  // "-json": records on standard output
    bool continuous = false;  // "-continuous": chip after chip until a signal
    // "-label key=value" values in the order given; a -label without a value
    // leaves an empty one, which the check refuses.
    std::vector<std::string> labels;
};

// A check of the options failed: the run cannot start, and the operator needs
// the usage to put it right.
class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A run drives at most this many channels.
constexpr std::size_t kMaxChannels = 100;
// Run limit used when "-timeout" is missing, zero or negative.
constexpr std::uint32_t kDefaultRunLimitMs = 60'000;
// The longest period the run limit timer is given.
constexpr std::uint32_t kMaxRunLimitMs = 0x7FFF'FFFF;

// Groups `arguments` (arguments[0] is the program itself) into
// options.records after echoing them to the download log. Returns false, and
// logs nothing, when there is no argument besides the program: window mode.
bool parseCommandLine(CommandLineOptions& options, const std::vector<std::string>& arguments);

// The grouping alone: an argument starting with '-' opens a record; every
// other argument is a value of the open record (the very first argument opens
// one even when it is not an option name). Values are stored in reverse.
std::vector<OptionRecord> groupArguments(const std::vector<std::string>& arguments);

// Fills the fields from options.records.
void applyOptions(CommandLineOptions& options);
// Whether -json was given: known before the options are applied, so the
// first line already goes where -json wants it.
bool asksForJsonOutput(const CommandLineOptions& options);

// A "-port" value a channel can use: USB, or COM1 to COM999 (any case).
bool isPortChoice(const std::string& name);

// A port choice as the rows name it: "USB", or "COM<n>" without leading
// zeros, whatever the case ("com03" gives "COM3"). Only for names that pass
// isPortChoice.
std::string normalPortChoice(const std::string& name);

// Checks the "-port" options (CommandLineError "no -port", "no com(s)", too
// many names, or a name that is no port choice), writes the present USB
// serial ports, as listed by `listPresentPorts`, to the download log, and
// gives every name its normal spelling (normalPortChoice), so that one port
// given twice in two spellings counts as given twice.
void listPortsForLog(CommandLineOptions& options, const std::function<PortNameSet()>& listPresentPorts);

// Checks "-f": CommandLineError "no -f" or "input file path [%s] is empty";
// std::runtime_error "input file path [%s] is not exist" when the file is
// missing.
void checkImageOption(CommandLineOptions& options);

// Checks "-records": CommandLineError "no file after -records" when it has
// no value (an empty value turns records off).
void checkRecordsOption(CommandLineOptions& options);
// Checks "-metrics" as checkRecordsOption does "-records".
void checkMetricsOption(CommandLineOptions& options);

// Checks the "-label" values (CommandLineError "bad -label [...]" for one
// that is not key=value) and returns them as labels, a key given again
// keeping its last value.
std::vector<RecordLabel> checkLabelOptions(CommandLineOptions& options);

// The period of the run limit timer for a "-timeout" value.
std::uint32_t runLimitMs(std::int32_t timeoutSeconds);

// A base-10 number as the "-timeout" value is read: leading blanks and a sign
// allowed, reading stops at the first other character, no digits give 0, and
// values beyond the 32-bit range are clamped to it.
std::int32_t readDecimal(const std::string& text);

// Whether an argument after the program asks for the usage: "-h" or "--help".
bool asksForHelp(const std::vector<std::string>& arguments);

// The usage text printed when a run ends for a usage reason.
std::string usageText();

}  // namespace qv
