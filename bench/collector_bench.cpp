// The stream collector against plain read loops of the same feed, one that drops the reads and
// one that appends them to a text: each takes 64 MiB of lines of one length from a pipe that a
// writer thread fills. Real time: the work is on other threads.
#include "bench/line_feed.hpp"
#include "process/stream_collector.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvik {
namespace {

constexpr std::size_t feed_bytes = std::size_t{64} << 20;
constexpr std::size_t block_bytes = std::size_t{1} << 20;

// Whole lines only, as close to feed_bytes as they come.
struct Feed {
    explicit Feed(std::size_t line_bytes)
        : block(line_block(line_bytes, std::max<std::size_t>(1, block_bytes / line_bytes))),
          total(feed_bytes / line_bytes * line_bytes) {}
    std::string block;
    std::size_t total;
};

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(per_iteration));
}

void BM_collector_ingest(benchmark::State& state) {
    const Feed feed(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Result<LineFeed> writer = LineFeed::start(feed.block, feed.total);
        if (!writer) return state.SkipWithError(writer.error().render().c_str());
        StreamCollector collector = StreamCollector::start(writer.value().take_read_end()).value();
        collector.join();
        state.PauseTiming();
        const Status written = writer.value().join();
        // A collector that stopped early would make the figure meaningless.
        const std::size_t collected = collector.snapshot().size();
        state.ResumeTiming();
        if (!written) return state.SkipWithError(written.error().render().c_str());
        if (collected != feed.total) return state.SkipWithError("the collector lost bytes");
    }
    set_bytes(state, feed.total);
}

// What a read loop does with each read; a new one for each feed.
struct Discard {
    void operator()(std::string_view bytes) { benchmark::DoNotOptimize(bytes.data()); }
};
struct Append {
    void operator()(std::string_view bytes) {
        text.append(bytes);
        benchmark::DoNotOptimize(text.data());
    }
    std::string text;
};

// A plain loop of 8192-byte reads of the feed.
template <class Sink>
void read_loop(benchmark::State& state) {
    const Feed feed(static_cast<std::size_t>(state.range(0)));
    char buffer[8192];
    for (auto _ : state) {
        Result<LineFeed> writer = LineFeed::start(feed.block, feed.total);
        if (!writer) return state.SkipWithError(writer.error().render().c_str());
        const Fd stream = writer.value().take_read_end();
        Sink sink;
        std::size_t got = 0;
        for (;;) {
            const ssize_t n =
                retry_eintr([&] { return ::read(stream.get(), buffer, sizeof buffer); });
            if (n <= 0) break;
            sink(std::string_view(buffer, static_cast<std::size_t>(n)));
            got += static_cast<std::size_t>(n);
        }
        const Status written = writer.value().join();
        if (!written) return state.SkipWithError(written.error().render().c_str());
        if (got != feed.total) return state.SkipWithError("the read loop lost bytes");
    }
    set_bytes(state, feed.total);
}

// The baseline: the reads alone.
void BM_raw_read(benchmark::State& state) { read_loop<Discard>(state); }

// The reads appended to one growing text: the least that any collector keeping it pays.
void BM_read_append(benchmark::State& state) { read_loop<Append>(state); }

BENCHMARK(BM_collector_ingest)->Arg(100)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_read)->Arg(100)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_append)->Arg(100)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvik
