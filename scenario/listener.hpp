// Listener: the running streaming listener with the two readers of its output, the
// StreamCollector on its standard output and the StderrDrain on its standard error.
// Whichever way the case ends, once it runs the listener is killed and reaped, then what the
// run's calls detached is ended (the listener's end is the run's end), before the readers are
// joined (they end when its pipes close), and how it ended goes to the observer given at the
// start. A thread that cannot be created for a reader fails the case (generic
// form). Case's thread only.
#pragma once

#include "process/child.hpp"
#include "process/output_tail.hpp"
#include "process/stderr_drain.hpp"
#include "process/strays.hpp"
#include "process/stream_collector.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace torvik {

// How the listener ended, once it is reaped and its readers have ended.
struct ListenerEnd {
    bool killed = false;               // it still ran when end() came, and was killed
    std::optional<ExitStatus> status;  // none when reaping it failed
    std::chrono::steady_clock::time_point reaped_at;
    OutputTail stderr_tail;
    std::size_t invalid_lines = 0;  // output lines that were not UTF-8
    // Its output was still open collector_end_bound after the reaping (a process outside its
    // group held it), and the collection was ended there.
    bool output_cut_short = false;
    // Processes that the run's calls had detached and that still ran, ended once it was reaped.
    std::vector<Detached> strays;
};

// How long the collector may go on after the listener is reaped: what is left in its group is
// killed then, so only a process that left the group can hold the output longer.
inline constexpr std::chrono::milliseconds collector_end_bound{2000};

class Listener {
public:
    using Observer = std::function<void(const ListenerEnd&)>;

    // `detached` outlives the listener: its processes are ended at the listener's end.
    Listener(Child child, DetachedProcesses& detached, Observer on_end)
        : child_(std::move(child)), detached_(detached), on_end_(std::move(on_end)) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { end(); }

    // Starts the collector on the listener's output and the drain on its error output; fails
    // the case with "stream child stdout missing" when the child has no output pipe.
    void start_readers();

    Child& child() { return child_; }
    // The collector that start_readers() began; std::bad_optional_access before that.
    StreamCollector& collector() { return collector_.value(); }

    // Kills and reaps the listener, joins its readers, and tells the observer; results are
    // ignored. Idempotent.
    void end() noexcept;

private:
    Child child_;
    DetachedProcesses& detached_;
    Observer on_end_;
    std::optional<StreamCollector> collector_;
    std::optional<StderrDrain> drain_;
    bool ended_ = false;
};

}  // namespace torvik
