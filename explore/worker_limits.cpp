#include "explore/worker_limits.hpp"

#include "base/interrupt.hpp"
#include "base/pinned_directory.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace torvik {

namespace {

// An OS error with the path it concerns.
Error path_error(std::string_view what, const std::filesystem::path& path, const Error& os) {
    return Error::own(os.kind(), std::string(what) + " " + path.string() + ": " + os.render());
}

// The same, read from errno right after the failed call.
Error path_error(std::string_view what, const std::filesystem::path& path) {
    return path_error(what, path, Error::last_os());
}

// What a run costs, from the cost figures of bench/explore_bench.py: it waits out its fixed waits
// (550 ms; about 0.77 s on average with its holds and stops) and keeps a CPU busy for a small
// share of that time: about 2% with the reference plim (13 ms of CPU a run, its calls
// included), about 20% with a plim in Python (145 ms). The workers are counted for the dearer
// kind, so that the runs keep at most half of each CPU busy between them: the calls of every
// run find a CPU when they ask for one, and no fixed wait overruns for want of one. More
// workers than CPUs, then: a worker spends most of its time asleep.
constexpr double run_cpu_share = 0.2;
constexpr double busy_share = 0.5;

// The coordinator makes the shard's one learning run before the workers start, and every run
// of a worker is aimed. Under auto a worker makes this many runs (the last ones one fewer): the
// learning run and two rounds of runs take about the wall time that three rounds took when each
// worker learnt in its first run; and no worker makes more than the others' share and a run.
constexpr std::uint64_t runs_per_worker = 2;

// The most workers that `cpus` carry on time.
unsigned most_workers(unsigned cpus) {
    const double carried = static_cast<double>(std::max(cpus, 1u)) * busy_share / run_cpu_share;
    return std::max(1u, static_cast<unsigned>(carried));
}

}  // namespace

unsigned capped_jobs(unsigned asked, unsigned cpus) {
    return std::max(1u, std::min(asked, most_workers(cpus)));
}

unsigned auto_jobs(std::uint64_t runs, unsigned cpus) {
    const std::uint64_t by_runs =
        std::max<std::uint64_t>(1, (runs + runs_per_worker - 1) / runs_per_worker);
    return static_cast<unsigned>(std::min<std::uint64_t>(by_runs, most_workers(cpus)));
}

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

Result<WorkerDirs> WorkerDirs::create() {
    const char* base = std::getenv("TMPDIR");
    const std::filesystem::path parent = base != nullptr && *base != '\0' ? base : "/tmp";
    const interrupt::Recording recording;  // an interrupt from now on removes it
    Result<PinnedDirectory> made = PinnedDirectory::make_temp(parent, "torvik-explore.XXXXXX");
    if (!made.ok()) return path_error("cannot make a directory in", parent, made.error());
    std::filesystem::path path = made.value().path();
    recording.directory(std::move(made).value());
    return WorkerDirs(std::move(path));
}

WorkerDirs::WorkerDirs(WorkerDirs&& other) noexcept : path_(std::exchange(other.path_, {})) {}

WorkerDirs::~WorkerDirs() {
    if (!path_.empty()) (void)interrupt::remove_directory(path_);
}

Result<std::filesystem::path> WorkerDirs::for_worker(unsigned job) const {
    std::filesystem::path dir = path_ / ("worker-" + std::to_string(job));
    if (::mkdir(dir.c_str(), 0700) != 0) return path_error("cannot make", dir);
    return dir;
}

}  // namespace torvik
