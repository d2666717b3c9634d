// The streaming listener: holds the session's lock for its whole life (run_stop waits on
// it), watches new/ and the session directory with inotify, and hands out each message
// that arrives, the ones pending at start and, on every pulse, any that raised no event.
// It ends when the stop mark binds it: at once when a stop came while it was still starting,
// else when a stop raises the mark.
#include "calls.hpp"
#include "claimer.hpp"
#include "errors.hpp"
#include "inbox.hpp"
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
#include <string>
#include <vector>

namespace torvik::refcli {

namespace {

using Clock = std::chrono::steady_clock;

struct Watches {
    UniqueFd inotify;
    int session_dir = -1;
    int fresh = -1;
};

Watches watch_session(const SessionPaths& paths) {
    Watches w;
    w.inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!w.inotify.valid()) throw os_error("inotify_init1 failed");
    w.session_dir =
        ::inotify_add_watch(w.inotify.get(), paths.dir.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (w.session_dir < 0) throw os_error("cannot watch " + paths.dir.string());
    w.fresh = ::inotify_add_watch(w.inotify.get(), paths.fresh.c_str(),
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (w.fresh < 0) throw os_error("cannot watch " + paths.fresh.string());
    return w;
}

// What one batch of inotify events asks for.
struct Events {
    std::vector<std::string> arrived;  // names moved into new/, in order
    bool rescan = false;               // the queue overflowed
    bool stop = false;
    bool session_gone = false;
};

Events read_events(const Watches& w) {
    Events events;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        const ssize_t n =
            retry_eintr([&] { return ::read(w.inotify.get(), buffer, sizeof buffer); });
        if (n < 0) {
            if (errno == EAGAIN) return events;
            throw os_error("cannot read inotify events");
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len > 0 ? event->name : "";
            if (event->mask & IN_Q_OVERFLOW) {
                events.rescan = true;
                events.stop = true;  // checked against the file system below
            } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                events.session_gone = true;
            } else if (event->wd == w.fresh && !name.empty() && name[0] != '.') {
                events.arrived.push_back(name);
            } else if (event->wd == w.session_dir && name == "stop") {
                events.stop = true;
            }
        }
    }
}

}  // namespace

int run_listen(const ListenCall& call) {
    check_session_name(call.session);
    const SessionPaths paths = session_paths(data_root(), call.session);
    if (call.setup) {
        create_session(paths);
    } else if (!session_exists(paths) || !read_info(paths.info)) {
        throw CliError("unknown session '" + call.session + "' (start it with --setup)");
    }

    const ProcessKey self = own_process_key();
    sleep_us(microseconds_from_env("PLIM_REF_START_DELAY_US"));
    const UniqueFd lock = hold_listener_lock(paths);
    // The watch before the look at the mark: a stop that raises it after the look wakes us.
    const Watches watches = watch_session(paths);
    if (stop_mark_binds(paths, self)) {
        std::fprintf(stderr, "plim: session '%s' was stopped while its listener was starting\n",
                     call.session.c_str());
        return 0;
    }

    // The session keeps its id across listeners; the first one makes it.
    SessionInfo info;
    if (const auto earlier = read_info(paths.info); earlier && !earlier->session_id.empty())
        info.session_id = earlier->session_id;
    else
        info.session_id = random_hex(16);
    info.session_name = call.session;
    info.pid = static_cast<long>(::getpid());
    info.start_ticks = self.start_ticks;
    info.started_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    info.pulse_interval = call.pulse_interval;
    write_info(paths.info, info);

    Inbox inbox(paths);
    Claimer claimer(inbox, "stream", true);
    std::fprintf(stderr, "plim: listening on session '%s'\n", call.session.c_str());

    const auto pulse = std::chrono::seconds(call.pulse_interval);
    claimer.take_pending();
    auto next_pulse = Clock::now() + pulse;
    bool stop = stop_mark_binds(paths, self);
    while (!stop) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_pulse - Clock::now());
        pollfd ready{watches.inotify.get(), POLLIN, 0};
        const int n = retry_eintr([&] {
            return ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, wait.count())));
        });
        if (n < 0) throw os_error("poll failed");
        if (n == 0 || Clock::now() >= next_pulse) {
            claimer.take_pending();
            stop = stop_mark_binds(paths, self);
            next_pulse = Clock::now() + pulse;
            continue;
        }
        const Events events = read_events(watches);
        if (events.session_gone)
            throw CliError("the directory of session '" + call.session + "' went away");
        for (const std::string& name : events.arrived) claimer.take(name);
        if (events.rescan) claimer.take_pending();
        stop = events.stop && stop_mark_binds(paths, self);
    }
    return 0;  // the lock goes with the process
}

}  // namespace torvik::refcli
