#include "scenario/listener.hpp"

#include "contract/failure.hpp"

#include <algorithm>

namespace torvik {

void Listener::start_readers() {
    std::optional<Fd> out = child_.take_stdout();
    if (!out) fail_missing("stream child stdout missing");
    collector_.emplace(value_or_fail(StreamCollector::start(std::move(*out))));
    std::optional<Fd> err = child_.take_stderr();
    drain_.emplace(value_or_fail(StderrDrain::start(err ? std::move(*err) : Fd())));
}

void Listener::end() noexcept {
    if (ended_) return;
    ended_ = true;
    try {
        ListenerEnd ending;
        const Result<std::optional<ExitStatus>> before = child_.try_wait();
        ending.killed = before.ok() && !before.value();
        // While its group still stands: what was detached into it is known as the listener's.
        detached_.look("at the listener's end");
        (void)child_.kill();
        const Result<ExitStatus> status = child_.wait();
        ending.reaped_at = std::chrono::steady_clock::now();
        if (status.ok()) ending.status = status.value();
        // What the calls detached ends now too, before it can hold the listener's output open.
        ending.strays = detached_.end(child_.pid());
        if (collector_) {
            ending.output_cut_short = !collector_->join_within(collector_end_bound);
            ending.invalid_lines = collector_->invalid_lines();
        }
        if (drain_) {
            // The same bound from the reaping on, not a second one after the collector's.
            const auto left =
                collector_end_bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - ending.reaped_at);
            if (!drain_->join_within(std::max(left, std::chrono::milliseconds(0))))
                ending.output_cut_short = true;
            ending.stderr_tail = drain_->tail();
        }
        if (on_end_) on_end_(ending);
    } catch (...) {
        // Out of memory while ending: nothing is left to do that could succeed.
    }
}

}  // namespace torvik
