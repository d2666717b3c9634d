// The stop call: raises the session's stop mark, which binds every listener created before
// this stop, then waits, up to 5 s, until the listener that held the lock (if it is one of
// those) has exited. The lock comes free when that process has exited, even while it is an
// unreaped zombie (which would still answer kill(pid, 0)); after that, the wait runs on until
// /proc shows the process exited, so that its parent's non-blocking wait succeeds as soon as
// this call returns. A listener that was still starting, without the lock yet, finds the
// mark once it has the lock and ends at once; this call does not wait for it.
#include "calls.hpp"
#include "errors.hpp"
#include "knobs.hpp"
#include "listener_lock.hpp"
#include "process_key.hpp"
#include "session_store.hpp"
#include "stop_mark.hpp"
#include "unique_fd.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace torvik::refcli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto stop_wait = std::chrono::seconds(5);

// Waits for an event on `inotify` for up to 100 ms (the slice guards against a missed one).
void wait_a_slice(int inotify, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{inotify, POLLIN, 0};
    const int n = retry_eintr([&] {
        return ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 100)));
    });
    if (n < 0) throw os_error("poll failed");
    char drain[4096];
    while (::read(inotify, drain, sizeof drain) > 0) {
    }
}

}  // namespace

int run_stop(const StopCall& call) {
    check_session_name(call.session);
    const SessionPaths paths = session_paths(data_root(), call.session);
    if (!session_exists(paths)) throw CliError("unknown session '" + call.session + "'");
    const ProcessKey self = own_process_key();
    const auto deadline = Clock::now() + stop_wait;

    const UniqueFd lock = open_listener_lock_file(paths);
    // The listener's descriptor closes when it exits: that wakes the wait below.
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify.valid()) throw os_error("inotify_init1 failed");
    if (::inotify_add_watch(inotify.get(), paths.lock.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) <
        0)
        throw os_error("cannot watch " + paths.lock.string());

    // Who holds the lock, and whether it was created after this stop (then it is not ours).
    struct Holder {
        std::optional<ProcessKey> key;  // nullopt when /proc cannot name it
        bool newer = false;
    };
    const auto look = [&]() -> std::optional<Holder> {
        const auto pid = listener_lock_holder(lock.get());
        if (!pid) return std::nullopt;
        Holder holder{process_key_of(*pid)};
        holder.newer = holder.key && started_before(self, *holder.key);
        return holder;
    };
    bool waited = false;
    std::optional<ProcessKey> stopped;  // the last listener this stop waited for
    // A look before the mark too: a listener that obeys it at once may free the lock before
    // the first look after it. One that takes the lock after the last look finds the mark.
    if (const auto holder = look(); holder && !holder->newer) {
        waited = true;
        stopped = holder->key;
    }
    raise_stop_mark(paths, self, deadline);
    for (;;) {
        const auto holder = look();
        if (!holder) break;
        if (holder->newer) {
            std::fprintf(stderr,
                         "plim: the listener of session '%s' started after this stop and goes on\n",
                         call.session.c_str());
            if (!waited) return 0;
            break;
        }
        waited = true;
        stopped = holder->key;
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "plim: the listener of session '%s' did not exit within 5 s\n",
                         call.session.c_str());
            return 1;
        }
        wait_a_slice(inotify.get(), deadline);
    }
    if (!waited) {
        std::fprintf(stderr, "plim: no listener is running for session '%s'\n",
                     call.session.c_str());
        return 0;
    }
    while (stopped && is_running(*stopped) && Clock::now() < deadline) sleep_us(1000);
    return 0;
}

}  // namespace torvik::refcli
