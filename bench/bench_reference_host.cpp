// bench_reference_host: downloads an unsigned image into Q8-series chips with
// the reference host (one poll loop, nothing else in the way) and prints how
// long each channel took, next to the ideal time.
//
//   bench_reference_host --dir DIR --image FILE [--baud N] [--timeout S] COM3 COM4 ...
//
// Ports are found as in the tool: DIR/ports/COM<n> links to the device.
// Exit status 0 when every channel succeeded, 1 otherwise, 2 on bad usage.
#include "bench/ideal_time.h"
#include "bench/reference_host.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Prints the reason and the synopsis to standard error and returns 2, which main returns as it is.
int usage(const char* why) {
    std::fprintf(stderr,
                 "bench_reference_host: %s\n"
                 "usage: bench_reference_host --dir DIR --image FILE [--baud N] [--timeout S] COM<n>...\n",
                 why);
    return 2;
}

// realpath follows the ports/ link to the device's own path. A missing link or target throws, and
// main turns that into exit status 1.
std::string resolvePort(const std::string& dir, const std::string& name) {
    const std::string link = dir + "/ports/" + name;
    char resolved[PATH_MAX];
    if (::realpath(link.c_str(), resolved) == nullptr) throw std::runtime_error(link + " does not lead to a device");
    return resolved;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qv::bench;
    std::string dir;
    std::string imagePath;
    long baud = 921600;
    long timeoutSeconds = 120;
    std::vector<std::string> ports;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the option's value by advancing i past it. With no argument left it throws, and
        // the catch below reports usage; std::stol throws the same way on a non-number or an
        // out-of-range number.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " wants a value");
            return argv[++i];
        };
        try {
            if (arg == "--dir")
                dir = value();
            else if (arg == "--image")
                imagePath = value();
            else if (arg == "--baud")
                baud = std::stol(value());
            else if (arg == "--timeout")
                timeoutSeconds = std::stol(value());
            else if (arg.rfind("COM", 0) == 0)
                ports.push_back(arg);
            else
                return usage(("unknown argument " + arg).c_str());
        } catch (const std::exception& error) {
            return usage(error.what());
        }
    }
    if (dir.empty() || imagePath.empty() || ports.empty()) return usage("--dir, --image and ports are needed");

    std::ifstream file(imagePath, std::ios::binary);
    if (!file) return usage(("cannot read " + imagePath).c_str());
    // The whole file is read as bytes. An empty one is refused with status 2 before any port is
    // opened.
    const ReferenceImage image(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {}));
    if (image.bytes.empty()) return usage("the image is empty");

    ReferenceHost host(image);
    try {
        // A port that cannot be resolved or added ends the program with status 1 before host.run
        // is called.
        for (const std::string& port : ports) host.addChannel(port, openRawPort(resolvePort(dir, port), baud));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_reference_host: %s\n", error.what());
        return 1;
    }
    const bool ok = host.run(std::chrono::seconds(timeoutSeconds));

    // The ideal uses timing word 0x0014, the default that the summary line names, not a value read
    // from the chips.
    const IdealTime ideal = idealDownloadTime(image.bytes.size(), baud, 0x0014);
    double slowest = 0;
    int succeeded = 0;
    for (const auto& channel : host.channels()) {
        // Failed channels count towards the slowest time as well.
        slowest = std::max(slowest, channel.seconds());
        if (channel.done) ++succeeded;
        std::printf("%-7s %s %8.3f s  %llu packets%s%s\n", channel.name.c_str(), channel.done ? "ok  " : "FAIL",
                    channel.seconds(), static_cast<unsigned long long>(channel.packetsAcknowledged),
                    channel.failure.empty() ? "" : "  ", channel.failure.c_str());
    }
    std::printf(
        "reference host: %d of %zu channels, slowest %.3f s; ideal at %ld baud with the "
        "default timing word %.3f s\n",
        succeeded, ports.size(), slowest, baud, ideal.seconds());
    // The exit status follows the result of host.run, not the count of succeeded channels.
    return ok ? 0 : 1;
}
