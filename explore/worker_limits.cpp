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

}  // namespace

unsigned capped_jobs(unsigned asked, unsigned cpus) { return std::max(1u, std::min(asked, cpus)); }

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
