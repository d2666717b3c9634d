// The session's stop mark: the file `stop`, holding the ProcessKey of the latest stop of the
// session. A listener obeys it when the listener was created before that stop, even one that
// had not yet taken its lock while the stop ran; a listener created after it is never bound.
// So the mark is never removed. Stops raise it under stop.lock (bounded wait); listeners only
// read it, and it is replaced by rename. Blocks on the file system only; single thread.
#pragma once

#include "process_key.hpp"
#include "session_store.hpp"

#include <chrono>

namespace torvik::refcli {

// Makes `stop` the session's mark unless a later stop's mark is there already. Throws
// CliError, also when stop.lock is not free by `deadline`.
void raise_stop_mark(const SessionPaths& paths, const ProcessKey& stop,
                     std::chrono::steady_clock::time_point deadline);

// Whether the mark asks `listener` to end: a stop created after it has raised it.
bool stop_mark_binds(const SessionPaths& paths, const ProcessKey& listener);

}  // namespace torvik::refcli
