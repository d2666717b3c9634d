#include "process/held_spawn.hpp"

#include "base/interrupt.hpp"
#include "process/child_environment.hpp"
#include "process/strays.hpp"
#include "process/syscall_filter.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace torvik {

namespace {

// What the started child reports to its parent over the start-up socket: the step that failed
// and its errno. A write would be notified (and wait for a supervisor that is not serving
// yet) once the filter is on; sendmsg is not, so the socket carries both the descriptor and
// the failure, and its end of file (close-on-exec) says that the exec succeeded.
enum class Step : int { setup = 1, filter, handover, exec };

struct StartReport {
    Step step;
    int error;
};

// How long the availability probe waits for its child's notification.
constexpr int probe_wait_ms = 2000;

// The kernel's signal numbers, including the two that glibc keeps for itself and its
// sigaction refuses: they reach the program at their default all the same.
constexpr int last_signal = 64;

struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// --- in the started child: raw system calls only, nothing that allocates or locks ---------

void report(int socket, Step step, int error) {
    const StartReport failure{step, error};
    iovec data{const_cast<StartReport*>(&failure), sizeof failure};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    (void)::sendmsg(socket, &message, MSG_NOSIGNAL);
}

[[noreturn]] void fail_start(int socket, Step step, int error) {
    report(socket, step, error);
    ::_exit(127);
}

bool send_descriptor(int socket, int fd) {
    const StartReport none{Step::handover, 0};
    iovec data{const_cast<StartReport*>(&none), sizeof none};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof none);
}

// Every signal at its default, nothing blocked: ignored signals and the mask survive exec.
bool reset_signals() {
    KernelSigaction default_action{};
    default_action.handler = SIG_DFL;
    for (int number = 1; number <= last_signal; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        (void)::syscall(SYS_rt_sigaction, number, &default_action, nullptr, sizeof(unsigned long));
    }
    const unsigned long none = 0;
    return ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) == 0;
}

// Descriptors this process inherited, or another library opened, without close-on-exec
// vanish at exec too: the program gets 0, 1 and 2 and nothing else.
void close_others_at_exec() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < 65536; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// No new privileges (which lets an unprivileged process install a filter), then the filter
// with a new listener: its descriptor or -errno. Once the kernel has handed a
// notification to the supervisor, the waiting call is woken by a fatal signal only (Linux
// 6.0): a caught signal, a stop and continue do not restart it and count its hold point twice.
int install_filter(const sock_fprog& program) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
    unsigned long flags = SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
    long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
    if (fd < 0 && errno == EINVAL) {
        flags = SECCOMP_FILTER_FLAG_NEW_LISTENER;
        fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
    }
    return fd < 0 ? -errno : static_cast<int>(fd);
}

struct Prepared {
    const char* path;
    char* const* argv;
    char* const* envp;
    std::array<int, 3> stdio;  // the descriptor to put on 0, 1, 2; -1 leaves it as it is
    int socket;
    const sock_fprog* program;
};

// The child leads a session, and so a process group, of its own, as Child::spawn's does: one
// kill reaches whatever it starts, and without a controlling terminal it can never take the
// terminal's foreground.
[[noreturn]] void start_held(const Prepared& prepared) {
    const int socket = prepared.socket;
    if (::syscall(SYS_setsid) < 0) fail_start(socket, Step::setup, errno);
    if (!reset_signals()) fail_start(socket, Step::setup, errno);
    for (int target = 0; target < 3; ++target) {
        const int source = prepared.stdio[static_cast<std::size_t>(target)];
        if (source >= 0 && ::dup2(source, target) < 0) fail_start(socket, Step::setup, errno);
    }
    close_others_at_exec();
    const int listener = install_filter(*prepared.program);
    if (listener < 0) fail_start(socket, Step::filter, -listener);
    if (!send_descriptor(socket, listener)) fail_start(socket, Step::handover, errno);
    ::close(listener);
    ::execve(prepared.path, prepared.argv, prepared.envp);
    fail_start(socket, Step::exec, errno);
}

int held_entry(void* prepared) { start_held(*static_cast<const Prepared*>(prepared)); }

// The child's stack while it shares this process's memory, until its exec.
constexpr std::size_t child_stack_bytes = 64 * 1024;

// As posix_spawn does: the child shares this process's memory (no page tables copied) and
// this thread waits until it has called exec or exited. Every signal stays blocked in this
// thread meanwhile, so that no handler of this process runs in the child before it has set
// them all to their defaults.
Result<pid_t> start_sharing_memory(const Prepared& prepared) {
    std::vector<char> stack(child_stack_bytes);
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::clone(held_entry, stack.data() + stack.size(),
                              CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<Prepared*>(&prepared));
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return Error::os(error);
    return pid;
}

// --- in the parent -------------------------------------------------------------------------

struct StartSocket {
    Fd parent;
    Fd child;
};

Result<StartSocket> start_socket() {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0)
        return Error::last_os();
    return StartSocket{Fd(ends[0]), Fd(ends[1])};
}

// Reads the child's reports to their end: the descriptor it handed over, and its failure.
struct Received {
    Fd listener;
    std::optional<StartReport> failure;
};

Result<Received> receive(int socket) {
    Received received;
    for (;;) {
        StartReport got{};
        iovec data{&got, sizeof got};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t n =
            retry_eintr([&] { return ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC); });
        if (n < 0) return Error::last_os();
        if (n == 0) return received;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
            received.listener = Fd(fd);
        }
        if (got.error != 0) received.failure = got;
    }
}

std::string step_text(Step step) {
    switch (step) {
    case Step::setup: return "set-up before exec";
    case Step::filter: return "seccomp filter";
    case Step::handover: return "handing over the notification descriptor";
    case Step::exec: return "exec";
    }
    return "start-up";
}

Error start_error(const StartReport& failure, const std::filesystem::path& program) {
    if (failure.step == Step::exec) return exec_error(failure.error, program);
    return Error::own(ErrorKind::unsupported,
                      "cannot start under the system-call filter: " + step_text(failure.step) +
                          ": " + std::strerror(failure.error));
}

// The descriptor the child gets on `target`, and the one the parent keeps for a pipe.
struct Arranged {
    Fd child_end;
    Fd parent_end;
};

Result<Arranged> arrange(Stdio how, int target) {
    switch (how) {
    case Stdio::inherit: return Arranged{};
    case Stdio::null: {
        Fd null(::open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null) return Error::last_os();
        return Arranged{std::move(null), Fd()};
    }
    case Stdio::piped: break;
    }
    Result<Pipe> pipe = make_pipe();
    if (!pipe.ok()) return pipe.error();
    if (target == STDIN_FILENO)
        return Arranged{std::move(pipe.value().read), std::move(pipe.value().write)};
    return Arranged{std::move(pipe.value().write), std::move(pipe.value().read)};
}

// "pipe:[inode]", as /proc names either end of the pipe that `end` is one of; empty for none.
std::string pipe_name(const Fd& end) {
    struct stat status {};
    if (!end.valid() || ::fstat(end.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) return {};
    return "pipe:[" + std::to_string(status.st_ino) + "]";
}

void reap_failed(pid_t pid) {
    int status = 0;
    (void)retry_eintr([&] { return ::waitpid(pid, &status, 0); });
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

HoldAvailability probe() {
#if defined(__SANITIZE_THREAD__)
    // The held child runs in this process's memory until its exec, where ThreadSanitizer
    // takes its steps for this thread's and reports races that are none.
    return {false, "not under ThreadSanitizer, which cannot follow a child that shares memory"};
#endif
    const std::vector<sock_filter>& filter = probe_filter();
    if (filter.empty() || hold_point_filter().empty())
        return {false, "system-call holds are built for x86_64 Linux only"};
    const sock_fprog program{static_cast<unsigned short>(filter.size()),
                             const_cast<sock_filter*>(filter.data())};
    Result<StartSocket> socket = start_socket();
    if (!socket.ok()) return {false, "socketpair: " + socket.error().render()};
    // Owned from its start, under the registry's lock as a spawn's child: no stray hunt takes
    // the probe child for one.
    const pid_t pid = [] {
        const interrupt::Recording recording;
        const pid_t forked = ::fork();
        if (forked > 0) own_child(forked);
        return forked;
    }();
    if (pid < 0) return {false, "fork: " + Error::last_os().render()};
    if (pid == 0) {
        // The parent's end goes first: the listener waits in its queue until the parent
        // takes it, and a copy of that end here would keep the listener open after the
        // parent's death, and this child in its getppid for good, holding every descriptor
        // it inherited (an exploration worker's pipes to its coordinator among them).
        socket.value().parent.reset();
        const int listener = install_filter(program);
        if (listener < 0) fail_start(socket.value().child.get(), Step::filter, -listener);
        if (!send_descriptor(socket.value().child.get(), listener)) ::_exit(126);
        ::close(listener);
        ::close(socket.value().child.get());
        ::_exit(::syscall(SYS_getppid) > 0 ? 0 : 1);
    }
    socket.value().child.reset();
    HoldAvailability answer{false, "the probe child ended before its notification"};
    Result<Received> received = receive(socket.value().parent.get());
    if (received.ok() && received.value().failure) {
        answer.reason = availability_failure(received.value().failure->error);
    } else if (received.ok() && received.value().listener) {
        const int listener = received.value().listener.get();
        pollfd ready{listener, POLLIN, 0};
        seccomp_notif notification{};
        if (retry_eintr([&] { return ::poll(&ready, 1, probe_wait_ms); }) == 1 &&
            ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) == 0) {
            seccomp_notif_resp response{};
            response.id = notification.id;
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0)
                answer = {true, ""};
            else
                answer.reason =
                    errno == EINVAL
                        ? "the kernel cannot let a notified call go on (Linux 5.5 or newer)"
                        : "seccomp answer: " + Error::last_os().render();
        }
    }
    // The probe child is ours alone and ends by itself once let go (or when its listener
    // closes: its getppid then fails with ENOSYS); it is killed first in case it waits still.
    ::kill(pid, SIGKILL);
    reap_failed(pid);
    disown_child(pid);
    return answer;
}

}  // namespace

const HoldAvailability& holds_available() {
    static const HoldAvailability availability = probe();
    return availability;
}

Result<HeldChild> Child::spawn_held(const Command& command) {
    const std::vector<sock_filter>& filter = hold_point_filter();
    if (filter.empty())
        return Error::own(ErrorKind::unsupported, "system-call holds are built for x86_64 only");
    const sock_fprog program{static_cast<unsigned short>(filter.size()),
                             const_cast<sock_filter*>(filter.data())};

    // Everything the child needs is built here, before the child starts: it only makes raw
    // system calls until its exec.
    const detail::ExecArrays exec(command.program, command.args, command.env);

    Result<Arranged> in = arrange(command.in, STDIN_FILENO);
    if (!in.ok()) return in.error();
    Result<Arranged> out = arrange(command.out, STDOUT_FILENO);
    if (!out.ok()) return out.error();
    Result<Arranged> err = arrange(command.err, STDERR_FILENO);
    if (!err.ok()) return err.error();
    Result<StartSocket> socket = start_socket();
    if (!socket.ok()) return socket.error();

    const Prepared prepared{
        exec.path(),
        exec.argv(),
        exec.envp(),
        {in.value().child_end.get(), out.value().child_end.get(), err.value().child_end.get()},
        socket.value().child.get(),
        &program};
    // As in spawn, the registry is held until the exec has succeeded or failed, so that an
    // interrupt finds the child once it runs the program.
    const interrupt::Recording recording;
    const Result<pid_t> started = start_sharing_memory(prepared);
    if (!started.ok()) return started.error();
    const pid_t pid = started.value();
    socket.value().child.reset();
    in.value().child_end.reset();
    out.value().child_end.reset();
    err.value().child_end.reset();

    Result<Received> received = receive(socket.value().parent.get());
    if (!received.ok() || received.value().failure || !received.value().listener) {
        ::kill(pid, SIGKILL);
        reap_failed(pid);
        if (!received.ok()) return received.error();
        if (received.value().failure)
            return start_error(*received.value().failure, command.program);
        return Error::own(ErrorKind::uncategorized,
                          "the child ended before it handed over its notification descriptor");
    }
    recording.child(pid, command.on_interrupt);
    own_child(pid);  // still under the recording, as in spawn: no stray hunt takes it for one
    std::string output = pipe_name(out.value().parent_end);
    return HeldChild{Child(pid, std::move(in.value().parent_end), std::move(out.value().parent_end),
                           std::move(err.value().parent_end), Fd()),
                     std::move(received.value().listener), std::move(output)};
}

}  // namespace torvik
