// The stop call: asks the session's listener to end and waits, up to 5 s, until it has.
// The listener holds an flock on the lock file for its whole life; the lock comes free when
// its process has exited, even while the process is an unreaped zombie (which would still
// answer kill(pid, 0)). After that, the wait runs on until /proc shows the process exited,
// so that its parent's non-blocking wait succeeds as soon as this call returns.
#include "calls.hpp"
#include "errors.hpp"
#include "session_store.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace torvik::refcli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto stop_wait = std::chrono::seconds(5);

bool try_lock(int fd) { return retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0; }

void request_stop(const SessionPaths& paths) {
    const std::string temporary = paths.dir.string() + "/.stop." + random_hex(8);
    UniqueFd fd(retry_eintr([&] {
        return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }));
    if (!fd.valid()) throw os_error("cannot create " + temporary);
    const std::string who = std::to_string(::getpid()) + "\n";
    write_all(fd.get(), who);
    fd.reset();
    if (::rename(temporary.c_str(), paths.stop.c_str()) != 0) {
        CliError error = os_error("cannot make the stop request " + paths.stop.string());
        ::unlink(temporary.c_str());
        throw error;
    }
}

void sleep_ms(long ms) {
    timespec left{0, ms * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

int run_stop(const StopCall& call) {
    check_session_name(call.session);
    const SessionPaths paths = session_paths(data_root(), call.session);
    if (!session_exists(paths)) throw CliError("unknown session '" + call.session + "'");

    UniqueFd lock(retry_eintr(
        [&] { return ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }));
    if (!lock.valid()) throw os_error("cannot open " + paths.lock.string());
    // The listener's descriptor closes when it exits: that wakes the wait below.
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify.valid()) throw os_error("inotify_init1 failed");
    if (::inotify_add_watch(inotify.get(), paths.lock.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        throw os_error("cannot watch " + paths.lock.string());

    if (try_lock(lock.get())) {
        std::fprintf(stderr, "plim: no listener is running for session '%s'\n", call.session.c_str());
        return 0;
    }
    const auto listener = read_info(paths.info);
    request_stop(paths);

    const auto deadline = Clock::now() + stop_wait;
    while (!try_lock(lock.get())) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "plim: the listener of session '%s' did not exit within 5 s\n",
                         call.session.c_str());
            return 1;
        }
        // Woken by the close; the 100 ms slice only guards against a missed event.
        pollfd ready{inotify.get(), POLLIN, 0};
        const int n = retry_eintr([&] {
            return ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        });
        if (n < 0) throw os_error("poll failed");
        char drain[4096];
        while (::read(inotify.get(), drain, sizeof drain) > 0) {
        }
    }
    // The listener removes its request; this one covers a listener that was killed.
    ::unlink(paths.stop.c_str());

    if (listener && listener->start_ticks != 0) {
        while (process_state(listener->pid, listener->start_ticks) == ProcessState::running &&
               Clock::now() < deadline)
            sleep_ms(1);
    }
    return 0;
}

}  // namespace torvik::refcli
