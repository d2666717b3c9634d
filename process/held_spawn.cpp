#include "process/held_spawn.hpp"

#include "process/child_start.hpp"
#include "process/syscall_filter.hpp"

#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace torvik {

namespace {

// How long the availability probe waits for its thread's notification.
constexpr int probe_wait_ms = 2000;

sock_fprog program_of(const std::vector<sock_filter>& filter) {
    return {static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
}

// "pipe:[inode]", as /proc names either end of the pipe that `end` is one of; empty for none.
std::string pipe_name(const Fd& end) {
    struct stat status {};
    if (!end.valid() || ::fstat(end.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) return {};
    return "pipe:[" + std::to_string(status.st_ino) + "]";
}

std::string availability_failure(int error) {
    switch (error) {
    case EINVAL: return "the kernel has no seccomp user notification (Linux 5.5 or newer)";
    case EACCES:
    case EPERM: return "seccomp filters are refused here (a container policy?)";
    case ENOSYS: return "the kernel has no seccomp";
    default: return std::string("seccomp: ") + std::strerror(error);
    }
}

// Takes the probe's one notification and lets the call go on. The listener closes on return,
// which frees a call still waiting (it fails with ENOSYS).
HoldAvailability let_go(const Fd listener) {
    pollfd ready{listener.get(), POLLIN, 0};
    seccomp_notif notification{};
    if (retry_eintr([&] { return ::poll(&ready, 1, probe_wait_ms); }) != 1 ||
        ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0)
        return {false, "the probe's call was not notified within 2 s"};
    seccomp_notif_resp response{};
    response.id = notification.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &response) == 0) return {true, ""};
    if (errno == EINVAL)
        return {false, "the kernel cannot let a notified call go on (Linux 5.5 or newer)"};
    return {false, "seccomp answer: " + Error::last_os().render()};
}

}  // namespace

// A thread of its own installs the one-call filter and makes the call, while this one takes
// the notification. A filter stays on its thread for the thread's life and reaches no other
// (no TSYNC), so the thread ends right after; no process is started, and none can outlive
// this one or hold what it holds. The thread is joined however the probe ends: its call is
// let go, or fails with ENOSYS once the listener has closed.
HoldAvailability probe_holds() {
#if defined(__SANITIZE_THREAD__)
    return {false, "system-call holds are left out of ThreadSanitizer builds"};
#endif
    const std::vector<sock_filter>& filter = probe_filter();
    if (filter.empty() || hold_point_filter().empty())
        return {false, "system-call holds are built for x86_64 Linux only"};
    const sock_fprog program = program_of(filter);
    std::promise<int> installed;
    std::future<int> listener = installed.get_future();
    try {
        const std::jthread notified([&] {
            const int fd = detail::install_filter(program);
            installed.set_value(fd);
            if (fd >= 0) (void)::syscall(SYS_getppid);
        });
        const int fd = listener.get();
        return fd < 0 ? HoldAvailability{false, availability_failure(-fd)} : let_go(Fd(fd));
    } catch (const std::system_error& error) {
        return {false, std::string("no thread for the probe: ") + error.what()};
    }
}

const HoldAvailability& holds_available() {
    static const HoldAvailability availability = probe_holds();
    return availability;
}

Result<HeldChild> Child::spawn_held(const Command& command) {
    const std::vector<sock_filter>& filter = hold_point_filter();
    if (filter.empty())
        return Error::own(ErrorKind::unsupported, "system-call holds are built for x86_64 only");
    const sock_fprog program = program_of(filter);
    Fd listener;
    Result<Child> child = start(command, &program, &listener);
    if (!child.ok()) return child.error();
    std::string output = pipe_name(child.value().stdout_);
    return HeldChild{std::move(child.value()), std::move(listener), std::move(output)};
}

}  // namespace torvik
