#include "explore/worker_pool.hpp"

#include "base/child_scan.hpp"
#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "explore/progress.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

namespace torvik {

namespace {

// How often pump looks for workers that have exited while their pipes stay open, and how long
// it reads such a worker's pipes after its exit: a process that it started, and that outlived
// it, may hold them for ever.
constexpr int exit_check_ms = 100;
constexpr auto drain_after_exit = std::chrono::milliseconds(1000);

// Whether a child of this process is stopped (by SIGSTOP, say, and never continued).
bool is_stopped(pid_t pid) {
    for (const ProcessEntry& child : children_of_this_process())
        if (child.pid == pid) return child.state == 'T' || child.state == 't';
    return false;
}

std::string ended_how(const ExitStatus& status) {
    if (status.signal()) return "signal " + std::to_string(*status.signal());
    return "exit status " + std::to_string(status.code());
}

}  // namespace

Result<WorkerPool> WorkerPool::start(std::vector<Command> commands, Sink err,
                                     Clock::duration longest_run) {
    WorkerPool pool(std::move(err), longest_run);
    for (Command& command : commands) {
        command.in = Stdio::null;
        command.out = command.err = Stdio::piped;
        command.side_channel = true;
        command.on_interrupt = interrupt::Ending::terminate;  // it removes its own home
        Result<Child> started = Child::spawn(command);
        if (!started.ok()) {
            pool.end_all_but(pool.size());
            (void)pool.reap();
            return started.error();
        }
        pool.add(std::move(started).value());
    }
    return pool;
}

void WorkerPool::add(Child child) {
    Worker worker{.child = std::move(child),
                  .streams = {},
                  .report = {},
                  .status_part = {},
                  .progressed_at = Clock::now()};
    worker.streams[report_stream] = *worker.child.take_stdout();
    worker.streams[status_stream] = *worker.child.take_side_channel();
    worker.streams[error_stream] = *worker.child.take_stderr();
    workers_.push_back(std::move(worker));
}

void WorkerPool::pump(const StatusLine& on_status) {
    for (;;) {
        notice_exits();
        std::vector<pollfd> polled;
        std::vector<std::pair<std::size_t, Stream>> owners;
        for (std::size_t w = 0; w < workers_.size(); ++w)
            for (const Stream stream : {report_stream, status_stream, error_stream})
                if (const Fd& fd = workers_[w].streams[stream]; fd.valid()) {
                    polled.push_back({fd.get(), POLLIN, 0});
                    owners.emplace_back(w, stream);
                }
        if (polled.empty()) return;
        if (retry_eintr([&] { return ::poll(polled.data(), polled.size(), exit_check_ms); }) < 0)
            return;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].revents == 0) continue;
            const auto [w, stream] = owners[i];
            if (!read_from(w, stream, on_status)) workers_[w].streams[stream].reset();
        }
        notice_stuck();
    }
}

void WorkerPool::notice_stuck() {
    if (longest_run_ == unbounded) return;
    const auto now = Clock::now();
    for (std::size_t w = 0; w < workers_.size(); ++w) {
        Worker& worker = workers_[w];
        const Clock::duration quiet = now - worker.progressed_at;
        if (worker.exited_at || worker.stuck || quiet <= longest_run_) continue;
        const bool stopped = is_stopped(worker.child.pid());
        worker.stuck =
            "exploration worker " + std::to_string(w + 1) + " (pid " +
            std::to_string(worker.child.pid()) + ") ended no run for " + progress_duration(quiet) +
            ", longer than a run may take (" + progress_duration(longest_run_) + "), and is " +
            (stopped ? "stopped" : "not stopped") + ": it was killed, and its runs are lost";
        // Its calls, in groups of their own, come back to this process as it dies, and end
        // with the strays after the reaping.
        (void)worker.child.kill();
        worker.ended_by_pool = true;
        end_all_but(w);
    }
}

void WorkerPool::notice_exits() {
    const auto now = Clock::now();
    for (Worker& worker : workers_) {
        if (!worker.exited_at) {
            // Reaping ends what is left of the worker's group; a worker that the interrupt
            // watcher reaped first has exited all the same.
            const Result<std::optional<ExitStatus>> status = worker.child.try_wait();
            if (!status.ok() || status.value()) worker.exited_at = now;
        } else if (now - *worker.exited_at >= drain_after_exit) {
            // What the worker wrote was in its pipes when it exited: whatever holds them
            // still is no worker of ours.
            for (Fd& fd : worker.streams) fd.reset();
        }
    }
}

bool WorkerPool::read_from(std::size_t w, Stream stream, const StatusLine& on_status) {
    Worker& worker = workers_[w];
    char buffer[65536];
    const ssize_t got =
        retry_eintr([&] { return ::read(worker.streams[stream].get(), buffer, sizeof buffer); });
    if (got <= 0) return false;
    const std::string_view bytes(buffer, static_cast<std::size_t>(got));
    switch (stream) {
    case report_stream: worker.report.append(bytes); break;
    case error_stream:
        if (!worker.ended_by_pool) err_(bytes);
        break;
    case status_stream:
        worker.status_part.append(bytes);
        if (bytes.find('\n') != std::string_view::npos) worker.progressed_at = Clock::now();
        for (std::size_t end; (end = worker.status_part.find('\n')) != std::string::npos;) {
            const std::string line = worker.status_part.substr(0, end);
            worker.status_part.erase(0, end + 1);
            on_status(w, line);
        }
        break;
    }
    return true;
}

void WorkerPool::end_all_but(std::size_t keep) {
    for (std::size_t w = 0; w < workers_.size(); ++w) {
        if (w == keep || workers_[w].ended_by_pool) continue;
        (void)interrupt::signal_child(workers_[w].child.pid(), SIGTERM);
        workers_[w].ended_by_pool = true;
        // Ending its run is its last progress: it has a whole run's bound for it.
        workers_[w].progressed_at = Clock::now();
    }
}

std::vector<std::string> WorkerPool::reap() {
    std::vector<std::string> problems;
    for (std::size_t w = 0; w < workers_.size(); ++w) {
        const Result<ExitStatus> status = workers_[w].child.wait();
        if (workers_[w].stuck) {
            problems.push_back(*workers_[w].stuck);
            continue;
        }
        // Reaped behind the handle's back: the interrupt watcher has it, and ends the run.
        if (!status.ok()) continue;
        const int code = status.value().code();
        if (workers_[w].ended_by_pool || code == 0 || code == 101) continue;
        problems.push_back("exploration worker " + std::to_string(w + 1) + " ended with " +
                           ended_how(status.value()));
    }
    return problems;
}

}  // namespace torvik
