#include "process/child.hpp"

#include "base/interrupt.hpp"
#include "process/child_environment.hpp"
#include "process/child_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace torvik {

namespace {

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// A descriptor that becomes readable when the child exits; invalid where the kernel has no
// pidfd_open. The child is not reaped yet, so its pid cannot name another process.
Fd open_pidfd(pid_t pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? Fd() : Fd(static_cast<int>(fd));
}

// How often read_outputs looks whether the child has exited while its pipes stay open.
constexpr int exit_check_ms = 50;
// How often wait_for looks whether the child has exited where no pidfd can be had.
constexpr auto exit_look_step = std::chrono::milliseconds(5);

// Arranges descriptor `target` of the child: `child_end` is what it gets there (none: it keeps
// this process's), and the result the end the parent keeps of a pipe. Every end is
// close-on-exec here; the child's copy on its target is not.
Result<Fd> arrange(Stdio how, int target, Fd& child_end) {
    switch (how) {
    case Stdio::inherit: return Fd();
    case Stdio::null:
        child_end =
            Fd(::open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!child_end) return Error::last_os();
        return Fd();
    case Stdio::piped: break;
    }
    Result<Pipe> pipe = make_pipe();
    if (!pipe.ok()) return pipe.error();
    const bool input = target == STDIN_FILENO;
    child_end = std::move(input ? pipe.value().read : pipe.value().write);
    return std::move(input ? pipe.value().write : pipe.value().read);
}

// The side channel: a pipe whose write end becomes the child's descriptor 3.
constexpr int side_channel_fd = 3;

// Moves a descriptor that the child places above 3, so that placing 0 to 3 overwrites no other
// source (a pipe end can be descriptor 3).
Status lift(Fd& fd) {
    if (!fd || fd.get() > side_channel_fd) return ok_status();
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, side_channel_fd + 1);
    if (moved < 0) return Error::last_os();
    fd = Fd(moved);
    return ok_status();
}

// Takes the listener that a held child sent before its exec.
Fd receive_listener(int socket) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (retry_eintr([&] { return ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); }) !=
        1)
        return Fd();
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
        return Fd();
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return Fd(fd);
}

std::string step_text(detail::StartStep step) {
    switch (step) {
    case detail::StartStep::filter: return "seccomp filter";
    case detail::StartStep::handover: return "handing over the notification descriptor";
    default: return "set-up before exec";
    }
}

// The interpreter that the #! line of a regular file names, if it has one; as the kernel reads
// it: the line's first 256 bytes, the path after "#!" and any blanks, up to a blank or its end.
std::optional<std::string> interpreter_of(const std::filesystem::path& program) {
    const Fd file(::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::array<char, 256> head{};
    const ssize_t got = retry_eintr([&] { return ::read(file.get(), head.data(), head.size()); });
    if (got < 2 || head[0] != '#' || head[1] != '!') return std::nullopt;
    const std::string_view line(head.data() + 2, static_cast<std::size_t>(got) - 2);
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = line.find_first_of(" \t\n", start);
    const std::string_view path = line.substr(start, end - start);
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(path);
}

}  // namespace

Result<std::size_t> unread_bytes(const Fd& end) {
    int count = 0;
    if (::ioctl(end.get(), FIONREAD, &count) != 0) return Error::last_os();
    return static_cast<std::size_t>(count);
}

Error exec_error(int errnum, const std::filesystem::path& program) {
    struct stat status {};
    if ((errnum != EACCES && errnum != ENOENT) || ::stat(program.c_str(), &status) != 0)
        return Error::os(errnum);
    if (errnum == EACCES && S_ISDIR(status.st_mode))
        return Error::own(ErrorKind::is_a_directory,
                          program.string() + " is a directory, not a program");
    if (errnum != ENOENT || !S_ISREG(status.st_mode)) return Error::os(errnum);
    const std::optional<std::string> interpreter = interpreter_of(program);
    if (!interpreter)
        return Error::own(ErrorKind::not_found,
                          program.string() +
                              " exists, but something it needs to run does not (for a binary, "
                              "its dynamic loader)");
    struct stat interpreter_status {};
    if (::stat(interpreter->c_str(), &interpreter_status) != 0)
        return Error::own(ErrorKind::not_found, "the interpreter " + *interpreter +
                                                    " that the #! line of " + program.string() +
                                                    " names does not exist");
    return Error::own(ErrorKind::not_found, "the interpreter " + *interpreter +
                                                " that the #! line of " + program.string() +
                                                " names exists, but something it needs does not");
}

int ExitStatus::code() const { return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1; }

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(wait_status_)) return WTERMSIG(wait_status_);
    return std::nullopt;
}

namespace detail {

// The environment text array for a child: `inherited` (NAME=value entries) with each pair of
// `settings` applied in order, replacing an entry of the same name in place or appending.
std::vector<std::string> child_environment(
    const char* const* inherited,
    const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> entries;
    for (const char* const* entry = inherited; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    for (const auto& setting : settings) {
        const std::string_view name = setting.first;
        std::string entry = setting.first + "=" + setting.second;
        const auto existing =
            std::find_if(entries.begin(), entries.end(),
                         [name](const std::string& text) { return entry_name(text) == name; });
        if (existing != entries.end())
            *existing = std::move(entry);
        else
            entries.push_back(std::move(entry));
    }
    return entries;
}

ExecArrays::ExecArrays(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& settings)
    : env_(child_environment(environ, settings)) {
    args_.reserve(args.size() + 1);
    args_.push_back(program.string());
    args_.insert(args_.end(), args.begin(), args.end());
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    for (std::string& entry : env_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
}

}  // namespace detail

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      side_(std::move(other.side_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        side_ = std::move(other.side_);
    }
    return *this;
}

Result<Child> Child::spawn(const Command& command) { return start(command, nullptr, nullptr); }

namespace {

// What a start gives the child (its descriptors 0 to 3, each above 3, and the socket a held
// child hands its listener over on) and what the parent keeps of them. The child's ends live
// until the start has returned; then only the parent's stay.
struct StartEnds {
    std::array<Fd, 4> child;
    std::array<Fd, 4> parent;
    Fd handover_child;
    Fd handover_parent;
};

Result<StartEnds> arrange_ends(const Command& command, bool held) {
    StartEnds ends;
    const std::array<Stdio, 3> stdio{command.in, command.out, command.err};
    for (std::size_t target = 0; target < stdio.size(); ++target) {
        Result<Fd> kept = arrange(stdio[target], static_cast<int>(target), ends.child[target]);
        if (!kept.ok()) return kept.error();
        ends.parent[target] = std::move(kept.value());
    }
    if (command.side_channel) {
        Result<Pipe> pipe = make_pipe();
        if (!pipe.ok()) return pipe.error();
        ends.child[3] = std::move(pipe.value().write);
        ends.parent[3] = std::move(pipe.value().read);
    }
    // sendmsg, unlike write, is not notified: the listener goes over a socket.
    std::array<int, 2> handover{-1, -1};
    if (held && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, handover.data()) != 0)
        return Error::last_os();
    ends.handover_parent = Fd(handover[0]);
    ends.handover_child = Fd(handover[1]);
    for (Fd& end : ends.child)
        if (Status lifted = lift(end); !lifted.ok()) return lifted.error();
    if (Status lifted = lift(ends.handover_child); !lifted.ok()) return lifted.error();
    return ends;
}

// The error of a start whose step failed.
Error start_error(const detail::StartPlan& plan, const std::filesystem::path& program) {
    switch (plan.failed_step) {
    case detail::StartStep::exec: return exec_error(plan.error, program);
    case detail::StartStep::setup: return Error::os(plan.error);
    default:
        return Error::own(
            ErrorKind::unsupported,
            "cannot start under the system-call filter: " + step_text(plan.failed_step) + ": " +
                (plan.error != 0 ? std::strerror(plan.error) : "none came"));
    }
}

}  // namespace

Result<Child> Child::start(const Command& command, const sock_fprog* filter, Fd* listener) {
    // Everything the child needs is built here, before it starts: no setenv, no allocation
    // between its start and its exec.
    const detail::ExecArrays exec(command.program, command.args, command.env);
    Result<StartEnds> arranged = arrange_ends(command, filter != nullptr);
    if (!arranged.ok()) return arranged.error();
    StartEnds& ends = arranged.value();
    detail::StartPlan plan{
        exec.path(),
        exec.argv(),
        exec.envp(),
        {ends.child[0].get(), ends.child[1].get(), ends.child[2].get(), ends.child[3].get()},
        filter,
        ends.handover_child.get()};
    pid_t pid = -1;
    {
        // An interrupt from the exec on finds this child; one that failed to start is reaped
        // here, unrecorded, while no stray hunt can look.
        const interrupt::Recording recording;
        const detail::StartResult started = detail::start_process(plan);
        if (started.pid < 0) return Error::os(started.clone_error);
        pid = started.pid;
        if (plan.failed_step == detail::StartStep::none && listener != nullptr) {
            *listener = receive_listener(ends.handover_parent.get());
            if (!*listener) plan.failed_step = detail::StartStep::handover;
        }
        if (plan.failed_step == detail::StartStep::none) {
            recording.child(pid, command.on_interrupt);
        } else {
            (void)::kill(pid, SIGKILL);
            int status = 0;
            (void)retry_eintr([&] { return ::waitpid(pid, &status, 0); });
        }
    }
    // Its words are found outside the registry's lock: they read the program's first line.
    if (plan.failed_step != detail::StartStep::none) return start_error(plan, command.program);
    return Child(pid, std::move(ends.parent[0]), std::move(ends.parent[1]),
                 std::move(ends.parent[2]), std::move(ends.parent[3]));
}

std::optional<Fd> Child::take_stdout() {
    if (!stdout_) return std::nullopt;
    return std::move(stdout_);
}

std::optional<Fd> Child::take_stderr() {
    if (!stderr_) return std::nullopt;
    return std::move(stderr_);
}

std::optional<Fd> Child::take_side_channel() {
    if (!side_) return std::nullopt;
    return std::move(side_);
}

Status Child::write_stdin(std::string_view bytes) {
    if (!stdin_)
        return Error::own(ErrorKind::invalid_input, "the child has no standard input pipe");
    return write_all(stdin_.get(), bytes);
}

Fd Child::input_reader() const {
    if (!stdin_) return Fd();
    const std::string own_end = "/proc/self/fd/" + std::to_string(stdin_.get());
    return Fd(::open(own_end.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

Result<ChildOutput> Child::read_outputs() {
    close_stdin();
    Fd out = std::move(stdout_);
    Fd err = std::move(stderr_);
    ChildOutput output;
    struct Stream {
        Fd* fd;
        std::string* bytes;
    };
    const std::array<Stream, 2> streams{
        {{&out, &output.stdout_bytes}, {&err, &output.stderr_bytes}}};
    // The child's exit is noticed in the same poll as its pipes, however busy they are: a
    // helper left in its group that writes all the time must not keep the read going. Where
    // no pidfd can be had, a quiet poll looks every exit_check_ms instead.
    Fd exit_notice = status_ ? Fd() : open_pidfd(pid_);
    bool group_ended = false;
    const auto end_group_once_exited = [&] {
        siginfo_t exited{};
        if (!group_ended && !status_ &&
            ::waitid(P_PID, static_cast<id_t>(pid_), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            exited.si_pid != 0) {
            (void)interrupt::signal_group(pid_, SIGKILL);
            group_ended = true;
        }
    };
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        std::array<pollfd, 3> polled{};
        std::array<const Stream*, 3> polled_stream{};
        nfds_t count = 0;
        for (const Stream& stream : streams) {
            if (!stream.fd->valid()) continue;
            polled[count] = pollfd{stream.fd->get(), POLLIN, 0};
            polled_stream[count] = &stream;
            ++count;
        }
        if (count == 0) return output;
        const bool watching_exit = exit_notice && !group_ended;
        if (watching_exit) polled[count++] = pollfd{exit_notice.get(), POLLIN, 0};
        const int ready = retry_eintr([&] { return ::poll(polled.data(), count, exit_check_ms); });
        if (ready < 0) return Error::last_os();
        // The pipes stay open after the child has exited while something it started holds
        // them: that ends with the rest of its group.
        if (ready == 0 || (watching_exit && polled[count - 1].revents != 0))
            end_group_once_exited();
        for (nfds_t i = 0; i < count; ++i) {
            if (polled[i].revents == 0 || polled_stream[i] == nullptr) continue;
            const Stream& stream = *polled_stream[i];
            // Readable, hung up or in error: the read tells which.
            const ssize_t got =
                retry_eintr([&] { return ::read(stream.fd->get(), buffer.data(), buffer.size()); });
            if (got < 0) return Error::last_os();
            if (got == 0)
                stream.fd->reset();
            else
                stream.bytes->append(buffer.data(), static_cast<std::size_t>(got));
        }
    }
}

Result<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (pid_ < 0) return Error::os(ECHILD);
    siginfo_t exited{};
    if (retry_eintr([&] {
            return ::waitid(P_PID, static_cast<id_t>(pid_), &exited, WEXITED | WNOWAIT);
        }) < 0)
        return Error::last_os();
    return reap();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return std::optional<ExitStatus>(*status_);
    if (pid_ < 0) return Error::os(ECHILD);
    siginfo_t exited{};
    if (retry_eintr([&] {
            return ::waitid(P_PID, static_cast<id_t>(pid_), &exited, WEXITED | WNOHANG | WNOWAIT);
        }) < 0)
        return Error::last_os();
    if (exited.si_pid == 0) return std::optional<ExitStatus>();
    Result<ExitStatus> status = reap();
    if (!status.ok()) return status.error();
    return std::optional<ExitStatus>(status.value());
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    if (status_) return std::optional<ExitStatus>(*status_);
    if (pid_ < 0) return Error::os(ECHILD);
    const auto deadline = Clock::now() + bound;
    // Readable from the child's exit on. A kernel without pidfd_open (before 5.3: ENOSYS), or
    // a process out of descriptors, gets none: then the wait looks in short steps instead.
    const Fd exit_notice = open_pidfd(pid_);
    for (;;) {
        Result<std::optional<ExitStatus>> exited = try_wait();
        if (!exited.ok() || exited.value()) return exited;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return exited;
        if (!exit_notice) {
            std::this_thread::sleep_for(std::min<Clock::duration>(left, exit_look_step));
            continue;
        }
        // Rounded up, so that the wait never spins through a bound's last fraction of a
        // millisecond; an interrupted poll looks again with what is left.
        const auto timeout = std::min<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX);
        pollfd exit_ready{exit_notice.get(), POLLIN, 0};
        if (::poll(&exit_ready, 1, static_cast<int>(timeout)) < 0 && errno != EINTR)
            return Error::last_os();
    }
}

// The child has exited: the registry kills what remains of its group and reaps it.
Result<ExitStatus> Child::reap() {
    const Result<int> wait_status = interrupt::reap_child(pid_);
    if (!wait_status.ok()) return wait_status.error();
    status_ = ExitStatus(wait_status.value());
    return *status_;
}

Status Child::kill() {
    // After reaping, the pid may already name an unrelated process.
    if (status_) return ok_status();
    return signal_group(SIGKILL);
}

Status Child::signal_group(int signal_number) {
    if (status_) return Error::os(ESRCH);  // reaped: its group was killed then
    if (pid_ < 0) return Error::os(ECHILD);
    // Through the registry: a child that an interrupt has reaped behind this handle's back gets
    // no signal either.
    if (const int error = interrupt::signal_group(pid_, signal_number); error != 0)
        return Error::os(error);
    return ok_status();
}

}  // namespace torvik
