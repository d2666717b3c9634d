// WorkerPool: the worker processes of an exploration, copies of this executable that each run
// a shard of it. A worker's standard output (its report) is kept whole, its status lines come
// on a side channel of their own, and its standard error reaches ours as it comes, except once
// the pool has ended that worker itself: its interrupt line is not news to the user. A worker
// that ends no run for longer than a run may take (stopped, say, and never continued) is stuck:
// the pool kills its process group, ends the others, and names it. pump blocks until every
// worker's pipes have ended, or until a bound after the worker's exit; reap then waits for
// each. Harness's thread only.
#pragma once

#include "base/result.hpp"
#include "process/child.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

class WorkerPool {
public:
    using Sink = std::function<void(std::string_view text)>;
    // A status line of a worker, without its line end.
    using StatusLine = std::function<void(std::size_t worker, std::string_view line)>;

    using Clock = std::chrono::steady_clock;
    // No bound on a run: a worker is never deemed stuck.
    static constexpr Clock::duration unbounded = Clock::duration::max();

    // Starts a worker for each command, with its output, error and side channel piped; when
    // one cannot start, those already started are ended and reaped, and the error is given.
    // A worker that writes no status line for longer than longest_run, from its start or its
    // last line, is stuck.
    static Result<WorkerPool> start(std::vector<Command> commands, Sink err,
                                    Clock::duration longest_run = unbounded);

    // Reads every worker's pipes until all have ended, handing each status line on; a worker
    // found stuck on the way is killed, and the others are ended.
    void pump(const StatusLine& on_status);
    // Ends every worker but `keep` with SIGTERM: each ends its run as on Ctrl-C, leaving
    // nothing behind.
    void end_all_but(std::size_t keep);
    // Waits for every worker; gives a line for each that was stuck, and for each that the pool
    // did not end and that ended otherwise than with status 0 or 101 (its runs are lost). A
    // worker that the interrupt watcher reaped first is left out: the interrupt ends the run
    // and says so.
    std::vector<std::string> reap();

    std::size_t size() const { return workers_.size(); }
    const std::string& report(std::size_t worker) const { return workers_[worker].report; }

private:
    enum Stream : std::size_t { report_stream, status_stream, error_stream };
    struct Worker {
        Child child;
        std::array<Fd, 3> streams;  // by Stream
        std::string report;
        std::string status_part;  // a status line not yet ended
        bool ended_by_pool = false;
        Clock::time_point progressed_at{};             // its start, then its last status line
        std::optional<std::string> stuck{};            // why the pool killed it, once it did
        std::optional<Clock::time_point> exited_at{};  // reaped then
    };

    WorkerPool(Sink err, Clock::duration longest_run)
        : err_(std::move(err)), longest_run_(longest_run) {}
    void add(Child child);
    // Reaps the workers that have exited (their groups end with them), and closes the pipes of
    // those that exited over a bound ago.
    void notice_exits();
    // Kills each worker that has run without progress for longer than a run may take, and
    // ends the others: the exploration has lost its runs.
    void notice_stuck();
    // Reads once from a worker's stream that poll found ready; false when it has ended.
    bool read_from(std::size_t worker, Stream stream, const StatusLine& on_status);

    std::vector<Worker> workers_;
    Sink err_;
    Clock::duration longest_run_;
};

}  // namespace torvik
