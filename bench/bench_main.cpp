// The micro-benchmarks' entry point: Google Benchmark's, with SIGPIPE ignored as in the test
// process, so that a feed whose reader stopped early fails its write instead of ending us.
#include <benchmark/benchmark.h>

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
