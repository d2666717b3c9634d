#include "process/listener.hpp"

#include "harness/failure.hpp"

namespace torvik {

void Listener::start_readers() {
    std::optional<Fd> out = child_.take_stdout();
    if (!out) fail_missing("stream child stdout missing");
    collector_.emplace(StreamCollector::start(std::move(*out)));
    std::optional<Fd> err = child_.take_stderr();
    drain_.emplace(StderrDrain::start(err ? std::move(*err) : Fd()));
}

void Listener::end() noexcept {
    if (ended_) return;
    ended_ = true;
    try {
        (void)child_.kill();
        (void)child_.wait();
        if (collector_) collector_->join();
        if (drain_) drain_->join();
    } catch (...) {
        // Out of memory while ending: nothing is left to do that could succeed.
    }
}

}  // namespace torvik
