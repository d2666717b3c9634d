// What an exploration's workers may have of the machine, and where they keep their files.
// auto_jobs chooses the workers of --jobs auto from what a run costs and from the runs there
// are; capped_jobs holds a --jobs N to as many workers as the CPUs keep on time, so that the
// case's fixed waits are not starved;
// WorkerDirs is the coordinator's temporary directory with one TMPDIR for each worker, pinned
// when it is made (PinnedDirectory), recorded in the interrupt registry and removed through its
// descriptor with everything in it when the handle is released (or on an interrupt), so that
// what a dead worker left there goes too. Coordinator's thread.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace torvik {

// The workers to start for `asked`: at most the CPU share that a run costs lets `cpus` carry
// (at least one).
unsigned capped_jobs(unsigned asked, unsigned cpus);
// The workers for `runs` on `cpus` under --jobs auto: as many as the CPUs carry, and no more
// than give each worker two runs (at least one worker).
unsigned auto_jobs(std::uint64_t runs, unsigned cpus);
// The CPUs this process may run on now (sched_getaffinity), else the online ones; at least 1.
unsigned usable_cpus();

class WorkerDirs {
public:
    // A fresh directory under $TMPDIR (or /tmp); the error names the path it could not make.
    static Result<WorkerDirs> create();
    WorkerDirs(WorkerDirs&& other) noexcept;
    WorkerDirs& operator=(WorkerDirs&&) = delete;
    WorkerDirs(const WorkerDirs&) = delete;
    WorkerDirs& operator=(const WorkerDirs&) = delete;
    ~WorkerDirs();

    const std::filesystem::path& path() const { return path_; }
    // Makes the TMPDIR of worker `job` (numbered from 1) inside; the error names the path.
    Result<std::filesystem::path> for_worker(unsigned job) const;

private:
    explicit WorkerDirs(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;  // empty once moved from
};

}  // namespace torvik
