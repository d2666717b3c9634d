// The listener's lock: a POSIX write lock on the session's listener.lock, held by the one
// listener of a session for its whole life and freed by the kernel when that process exits
// (even while it is an unreaped zombie). Only listeners ever take it; a stop only tests it
// (F_GETLK), so that a stop can never make a starting listener fail. Neither call blocks.
#pragma once

#include "session_store.hpp"
#include "unique_fd.hpp"

#include <optional>

namespace torvik::refcli {

// Takes the lock; the descriptor holds it (closing it frees it, so the listener must not
// open listener.lock a second time). Throws CliError "a listener is already running" when
// another process holds it.
UniqueFd hold_listener_lock(const SessionPaths& paths);

// The pid of the process that holds the lock (0 when the kernel cannot name it, as for a
// holder in another pid namespace); nullopt when nobody holds it. `lock_file` is a descriptor
// of listener.lock. Throws CliError.
std::optional<long> listener_lock_holder(int lock_file);

// Opens (and creates) listener.lock. Throws CliError.
UniqueFd open_listener_lock_file(const SessionPaths& paths);

}  // namespace torvik::refcli
