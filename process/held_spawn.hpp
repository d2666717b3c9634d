// Children started under the hold-point filter (see syscall_filter.hpp). Child::spawn_held
// starts the program through Child::spawn's own path (process/child_start.hpp), with the filter
// installed as one more step before the exec, and its matching system calls raising user
// notifications on the descriptor that it hands back. Until that descriptor is served
// (HoldSupervisor), every notified call of the child and of what it starts waits; once it is closed
// they fail with ENOSYS, so keep it served until the child has been reaped. holds_available() says
// once per process whether the machine lets us do this. Any thread.
#pragma once

#include "base/fd.hpp"
#include "process/child.hpp"

#include <string>

namespace torvik {

struct HeldChild {
    Child child;
    Fd notifications;  // the seccomp listener of the child's filter
    // Its standard output as /proc names it ("pipe:[123]") when piped; else empty.
    std::string output;
};

struct HoldAvailability {
    bool available = false;
    std::string reason;  // why not, in words, when not available
};

// Probes once (a short-lived thread installs a one-call filter and is let go through it; no
// process is started) and keeps the answer: an old kernel, a container's seccomp policy or
// another architecture makes it unavailable, never an error.
const HoldAvailability& holds_available();
// The same probe made again now, its answer not kept (for tests).
HoldAvailability probe_holds();

}  // namespace torvik
