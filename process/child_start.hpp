// The one way a child is started, plain or held: a clone that shares this process's memory
// until the child's exec (as posix_spawn's), in which the child makes raw system calls only
// (it allocates nothing and takes no lock): a session and process group of its own, every
// signal at its default and nothing blocked, exactly the descriptors it is given on 0, 1, 2
// (and 3), the rest close-on-exec, and, as an optional step, the hold-point filter, whose
// listener it hands over on a socket. The calling thread waits until the exec has succeeded
// or failed. Any thread.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

namespace torvik::detail {

// The step of the start that failed, with its errno, as the child reports it.
enum class StartStep : int { none = 0, setup, filter, handover, exec };

struct StartPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    // What goes onto the child's descriptors 0 to 3; -1 leaves 0 to 2 as inherited and gives
    // no 3. Each one above 3, so that no placing overwrites another's source.
    int descriptors[4];
    const sock_fprog* filter;  // none: a plain start
    int handover;              // the socket the listener goes to, with a filter
    // Written by the child when a step fails; read once the start has returned.
    StartStep failed_step = StartStep::none;
    int error = 0;
};

// Starts the child; the pid once it has exec'd or exited (plan.failed_step says which), or the
// error of the clone.
struct StartResult {
    pid_t pid;
    int clone_error;
};
StartResult start_process(StartPlan& plan);

// No new privileges (which lets an unprivileged thread install a filter), then `program` as
// the calling thread's filter with a listener of its own: the listener's descriptor
// (close-on-exec), or -errno. Raw system calls only.
int install_filter(const sock_fprog& program);

}  // namespace torvik::detail
