// Pausable: a child, or the process group it leads (each child runs in a group of its own),
// to stop and continue at once. A plain value: any thread may use it. The signals go through
// the interrupt registry, so once the child has exited nothing more is sent (its id may name
// another process by then). Nothing here blocks beyond the registry lock.
#pragma once

#include "base/result.hpp"

#include <sys/types.h>

namespace torvik {

class Pausable {
public:
    enum class Reach { group, process };
    Pausable(pid_t leader, Reach reach) : leader_(leader), reach_(reach) {}

    Status stop() const;    // SIGSTOP
    Status resume() const;  // SIGCONT

private:
    pid_t leader_;
    Reach reach_;
};

}  // namespace torvik
