#include "scenario/listener.hpp"

#include "contract/failure.hpp"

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
        (void)child_.kill();
        const Result<ExitStatus> status = child_.wait();
        ending.reaped_at = std::chrono::steady_clock::now();
        if (status.ok()) ending.status = status.value();
        if (collector_) {
            collector_->join();
            ending.invalid_lines = collector_->invalid_lines();
        }
        if (drain_) {
            drain_->join();
            ending.stderr_tail = drain_->tail();
        }
        if (on_end_) on_end_(ending);
    } catch (...) {
        // Out of memory while ending: nothing is left to do that could succeed.
    }
}

}  // namespace torvik
