// Peak memory of collecting a large stream: feeds 256 MiB (or MIB) of lines through a
// StreamCollector, joins, counts a needle in the text where it lies (as the case does), and
// prints the process's peak resident size as a ratio to the output. Kept apart from the
// micro-benchmarks so that nothing else raises the peak.
//
// usage: torvik_collector_memory [LINE_BYTES [MIB]]     (default 100 256)
#include "bench/line_feed.hpp"
#include "process/chunked_text.hpp"
#include "process/stream_collector.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace torvik {
namespace {

constexpr double mib = 1024.0 * 1024.0;

// A line "Name:   123 kB" of /proc/self/status, in bytes; -1 when it is missing.
double status_bytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == name + ":") {
            double kib = 0;
            status >> kib;
            return kib * 1024.0;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

void print_stage(const char* stage) {
    std::printf("  %-16s VmRSS %8.1f MiB   VmHWM %8.1f MiB\n", stage, status_bytes("VmRSS") / mib,
                status_bytes("VmHWM") / mib);
}

int run(std::size_t line_bytes, std::size_t collected_bytes) {
    const std::string block =
        line_block(line_bytes, std::max<std::size_t>(1, (1 << 20) / line_bytes));
    const std::size_t total = collected_bytes / line_bytes * line_bytes;
    std::printf("collecting %zu bytes in lines of %zu bytes\n", total, line_bytes);
    print_stage("start");

    Result<LineFeed> feed = LineFeed::start(block, total);
    if (!feed) {
        std::fprintf(stderr, "feed: %s\n", feed.error().render().c_str());
        return 1;
    }
    StreamCollector collector = StreamCollector::start(feed.value().take_read_end()).value();
    collector.join();
    const Status written = feed.value().join();
    if (!written) {
        std::fprintf(stderr, "feed: %s\n", written.error().render().c_str());
        return 1;
    }
    print_stage("after join");
    const std::size_t size = collector.with_text([](const ChunkedText& text) {
        return text.find("no such needle") == ChunkedText::npos ? text.size() : 0;
    });
    print_stage("after the count");
    if (size != total) {
        std::fprintf(stderr, "collected %zu bytes of %zu\n", size, total);
        return 1;
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;  // KiB on Linux
    std::printf("peak RSS %.1f MiB; ratio to %.0f MiB: %.3f (goal <= 1.15)\n", peak / mib,
                static_cast<double>(collected_bytes) / mib,
                peak / static_cast<double>(collected_bytes));
    return 0;
}

}  // namespace
}  // namespace torvik

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t line_bytes = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 100;
    const std::size_t mebibytes = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 256;
    if (argc > 3 || line_bytes == 0 || mebibytes == 0) {
        std::fprintf(stderr, "usage: torvik_collector_memory [LINE_BYTES [MIB]]  (positive)\n");
        return 2;
    }
    return torvik::run(line_bytes, mebibytes << 20);
}
