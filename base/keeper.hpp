// The keeper: torvik's first process forks at once and stays behind, small, as the parent of the
// run, so that a SIGKILL (a CI timeout's last step) of that process, of its process group or of
// the run itself leaves nothing running. The keeper forwards every interrupt to the run and
// exits with the run's status. The run leads a process group of its own, out of reach of a kill
// of the keeper's group, and gets death_signal when the keeper dies: it then ends as on an
// interrupt. When the run dies by a signal, the keeper, as the subreaper of all the run started,
// kills and reaps what the run left and removes what it left in TMPDIR (base/leftovers.hpp).
// start() is main's first call, while the process has one thread and descriptors 0 to 2 only.
#pragma once

#include <signal.h>

namespace torvik::keeper {

// What the run gets when its keeper dies; the interrupt watcher handles it.
inline constexpr int death_signal = SIGHUP;

// Returns in the run process (or, when the process cannot fork, in the only one). The keeper
// never returns: it ends with the run's exit code, or 128 + the signal that ended the run.
void start();

// For a process that another torvik started and keeps (an exploration worker): `signal_number`
// comes when the thread that started it ends, its parent's death; already dead, at once. The
// interrupt watcher handles it once installed. Main's first call.
void end_with_parent(int signal_number);

}  // namespace torvik::keeper
