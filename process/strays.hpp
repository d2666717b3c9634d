// Strays: processes that left the process group of a call (setsid, setpgid, a double fork)
// and so escape the kill that ends the group. This process is the subreaper of what it starts,
// so such a process comes back to it once its parent has died. What a call detaches (a CLI's
// local daemon, say) belongs to the run: DetachedProcesses looks for them as the run goes,
// reaping those that ended by themselves and killing none, and ends those still running at the
// run's end, with the registry's one hunt (base/interrupt.hpp). Recorded children (a Child
// handle's, from its spawn until its reaping) are never touched here: their owner reaps them.
// Any thread; a DetachedProcesses, one thread at a time.
#pragma once

#include "base/interrupt.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace torvik {

// Makes this process the subreaper of its descendants; false when the kernel refuses.
bool become_subreaper();

using interrupt::end_strays;
using interrupt::reap_strays;
using interrupt::Stray;

// "process 1234 "sleep 60" had left its call's process group; it was killed after the send",
// one per stray: the call is the one after which it came back, its command line tells whose.
std::vector<std::string> stray_warnings(std::string_view call, const std::vector<Stray>& strays);

// A process that a call detached, ended at the run's end.
struct Detached {
    Stray process;
    std::string detached_by;  // "the listener", or empty when it is not known
    std::string seen_first;   // "before the send", ..., "at the listener's end"
};

// "process 812 "python3 plim poll S listen" (detached by the listener; seen first before the
// send) ran until the run's end and was ended then".
std::string detached_line(const Detached& detached);

class DetachedProcesses {
public:
    // Reaps the detached processes that have ended and notes those that run on, each the first
    // time it is seen (`moment`: "before the send"; `detached_by` the call that must have
    // detached it, when only one ran by then); kills nothing.
    void look(std::string_view moment, std::string_view detached_by = {});
    // The run's end, once the listener has exited and been reaped (a last look just before
    // keeps what it detached into its own group, `listener_group`, known): ends every detached
    // process with the hunt and gives those that still ran, each once.
    std::vector<Detached> end(pid_t listener_group);

private:
    std::vector<Detached> running_;
};

}  // namespace torvik
