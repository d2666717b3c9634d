#include "process/child_start.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

// The child runs in this process's memory on a stack of its own: no sanitizer may see its steps,
// which would count as the waiting thread's.
#define TORVIK_IN_CHILD __attribute__((no_sanitize("address", "thread", "undefined")))

namespace torvik::detail {

namespace {

// The kernel's signal numbers, including the two that glibc keeps for itself and its
// sigaction refuses: they reach the program at their default all the same.
constexpr int last_signal = 64;

// The child's stack while it shares this process's memory, until its exec.
constexpr std::size_t child_stack_bytes = 64 * 1024;

[[noreturn]] TORVIK_IN_CHILD void fail(StartPlan& plan, StartStep step, int error) {
    plan.failed_step = step;
    plan.error = error;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Every signal at its default, nothing blocked: ignored signals and the mask survive exec. A
// kernel sigaction of all zeros is SIG_DFL with no flags and an empty mask on every
// architecture.
TORVIK_IN_CHILD bool reset_signals() {
    const unsigned long default_action[4] = {0, 0, 0, 0};
    for (int number = 1; number <= last_signal; ++number)
        if (number != SIGKILL && number != SIGSTOP)
            (void)::syscall(SYS_rt_sigaction, number, default_action, nullptr, 8);
    const unsigned long none = 0;
    return ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) == 0;
}

// Descriptors this process inherited, or another library opened, without close-on-exec
// vanish at exec too.
TORVIK_IN_CHILD void close_others_at_exec(unsigned first) {
    if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (unsigned fd = first; fd < 65536; ++fd) (void)::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

// sendmsg, not write: once the filter is on, a write would wait for a supervisor that is not
// serving yet.
TORVIK_IN_CHILD bool send_descriptor(int socket, int fd) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    *reinterpret_cast<int*>(CMSG_DATA(header)) = fd;
    return ::syscall(SYS_sendmsg, socket, &message, MSG_NOSIGNAL) == 1;
}

// The child leads a session, and so a process group, of its own: one kill reaches whatever it
// starts, and without a controlling terminal it can never take the terminal's foreground, so
// Ctrl-C always reaches this process, never a call.
[[noreturn]] TORVIK_IN_CHILD void run_child(StartPlan& plan) {
    if (::syscall(SYS_setsid) < 0) fail(plan, StartStep::setup, errno);
    if (!reset_signals()) fail(plan, StartStep::setup, errno);
    unsigned first_closed = STDERR_FILENO + 1;
    for (int target = 0; target < 4; ++target) {
        const int source = plan.descriptors[target];
        if (source < 0) continue;
        if (::syscall(SYS_dup3, source, target, 0) < 0) fail(plan, StartStep::setup, errno);
        if (target == 3) first_closed = 4;
    }
    close_others_at_exec(first_closed);
    if (plan.filter != nullptr) {
        const int listener = install_filter(*plan.filter);
        if (listener < 0) fail(plan, StartStep::filter, -listener);
        if (!send_descriptor(plan.handover, listener)) fail(plan, StartStep::handover, errno);
        (void)::syscall(SYS_close, listener);
    }
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    fail(plan, StartStep::exec, errno);
}

TORVIK_IN_CHILD int child_entry(void* plan) { run_child(*static_cast<StartPlan*>(plan)); }

}  // namespace

// Once the kernel has handed a notification to the supervisor, the waiting call is woken by a
// fatal signal only (Linux 6.0): a caught signal, a stop and continue do not restart it and
// count its hold point twice.
TORVIK_IN_CHILD int install_filter(const sock_fprog& program) {
    if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
    unsigned long flags = SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
    long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
    if (fd < 0 && errno == EINVAL) {
        flags = SECCOMP_FILTER_FLAG_NEW_LISTENER;
        fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
    }
    return fd < 0 ? -errno : static_cast<int>(fd);
}

// glibc's other name for clone. ThreadSanitizer intercepts clone and takes any child that is no
// thread for a fork of this process, in the child's context: a child that shares this memory
// would mark this process as forked, and its next thread start would end it.
// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc's own name, declared in no header
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

// As posix_spawn does: the child shares this process's memory (no page tables copied) and
// this thread waits until it has called exec or exited. Every signal stays blocked in this
// thread meanwhile, so that no handler of this process runs in the child before it has set
// them all to their defaults.
StartResult start_process(StartPlan& plan) {
    std::vector<char> stack(child_stack_bytes);
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid =
        __clone(child_entry, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return {pid, pid < 0 ? error : 0};
}

}  // namespace torvik::detail
