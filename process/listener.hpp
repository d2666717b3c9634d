// Listener: the running streaming listener with the two readers of its output, the
// StreamCollector on its standard output and the StderrDrain on its standard error.
// Whichever way the case ends, once it runs the listener is killed and reaped before the
// readers are joined (they end when its pipes close). Case's thread only.
#pragma once

#include "process/child.hpp"
#include "process/stderr_drain.hpp"
#include "process/stream_collector.hpp"

#include <optional>

namespace torvik {

class Listener {
public:
    explicit Listener(Child child) : child_(std::move(child)) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { end(); }

    // Starts the collector on the listener's output and the drain on its error output; fails
    // the case with "stream child stdout missing" when the child has no output pipe.
    void start_readers();

    Child& child() { return child_; }
    // The collector that start_readers() began; std::bad_optional_access before that.
    StreamCollector& collector() { return collector_.value(); }

    // Kills and reaps the listener, then joins its readers; results are ignored. Idempotent.
    void end() noexcept;

private:
    Child child_;
    std::optional<StreamCollector> collector_;
    std::optional<StderrDrain> drain_;
    bool ended_ = false;
};

}  // namespace torvik
