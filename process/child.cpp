#include "process/child.hpp"

#include "base/interrupt.hpp"
#include "base/spawn_object.hpp"
#include "process/child_environment.hpp"
#include "process/strays.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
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

// Ignored signals and the spawning thread's mask would otherwise survive exec: the child
// starts with every signal at its default and nothing blocked (SIGPIPE above all, which the
// test process ignores). The set is filled by hand: sigfillset leaves out glibc's two
// internal signals, which posix_spawn then hands to the program ignored. The child leads a
// session, and so a process group, of its own (both ids are the child's pid), so that one kill
// reaches whatever it starts; posix_spawn returns only once the child is in it. In a session of
// its own the child has no controlling terminal: it cannot make itself the terminal's
// foreground group, so Ctrl-C always reaches this process, never a call.
int set_attributes(posix_spawnattr_t* attr) {
    sigset_t all, none;
    std::memset(&all, 0xFF, sizeof all);
    sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setsigdefault(attr, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(attr, &none)) return rc;
    return ::posix_spawnattr_setflags(
        attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
}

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

// Arranges descriptor `target` of the child. For a pipe, `parent_end` receives the end the
// parent keeps; the child's end is dup2'ed onto target (dup2 clears close-on-exec there), and
// both originals, close-on-exec, vanish at exec.
Result<Fd> arrange(Stdio how, int target, posix_spawn_file_actions_t* actions, Fd& child_end) {
    switch (how) {
    case Stdio::inherit: return Fd();
    case Stdio::null: {
        const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        if (int rc = ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", flags, 0))
            return Error::os(rc);
        return Fd();
    }
    case Stdio::piped: break;
    }
    Result<Pipe> pipe = make_pipe();
    if (!pipe.ok()) return pipe.error();
    Fd parent_end;
    if (target == STDIN_FILENO) {
        child_end = std::move(pipe.value().read);
        parent_end = std::move(pipe.value().write);
    } else {
        child_end = std::move(pipe.value().write);
        parent_end = std::move(pipe.value().read);
    }
    if (int rc = ::posix_spawn_file_actions_adddup2(actions, child_end.get(), target))
        return Error::os(rc);
    return parent_end;
}

// The side channel: a pipe whose write end becomes the child's descriptor 3. An end that is
// descriptor 3 already is moved first, as dup2 onto itself would leave it close-on-exec.
constexpr int side_channel_fd = 3;

Result<Fd> arrange_side(posix_spawn_file_actions_t* actions, Fd& child_end) {
    Result<Pipe> pipe = make_pipe();
    if (!pipe.ok()) return pipe.error();
    child_end = std::move(pipe.value().write);
    if (child_end.get() == side_channel_fd) {
        const int moved = ::fcntl(child_end.get(), F_DUPFD_CLOEXEC, side_channel_fd + 1);
        if (moved < 0) return Error::last_os();
        child_end = Fd(moved);
    }
    if (int rc = ::posix_spawn_file_actions_adddup2(actions, child_end.get(), side_channel_fd))
        return Error::os(rc);
    return std::move(pipe.value().read);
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

Result<Child> Child::spawn(const Command& command) {
    // Everything the child needs is built here, before posix_spawn: no setenv, no allocation
    // between fork and exec.
    const detail::ExecArrays exec(command.program, command.args, command.env);

    SpawnAttributes attr;
    if (attr.init_error() != 0) return Error::os(attr.init_error());
    if (int rc = set_attributes(attr.get())) return Error::os(rc);
    FileActions actions;
    if (actions.init_error() != 0) return Error::os(actions.init_error());

    // The child's ends live until posix_spawn has returned; then only the parent's stay.
    std::array<Fd, 4> child_ends;
    Result<Fd> in = arrange(command.in, STDIN_FILENO, actions.get(), child_ends[0]);
    if (!in.ok()) return in.error();
    Result<Fd> out = arrange(command.out, STDOUT_FILENO, actions.get(), child_ends[1]);
    if (!out.ok()) return out.error();
    Result<Fd> err = arrange(command.err, STDERR_FILENO, actions.get(), child_ends[2]);
    if (!err.ok()) return err.error();
    Result<Fd> side = command.side_channel ? arrange_side(actions.get(), child_ends[3]) : Fd();
    if (!side.ok()) return side.error();
    // Descriptors this process inherited, or another library opened, without close-on-exec
    // stay here too: the child gets 0, 1 and 2 (and 3 for a side channel) and nothing else.
    const int first_closed = command.side_channel ? side_channel_fd + 1 : STDERR_FILENO + 1;
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), first_closed))
        return Error::os(rc);

    // glibc reports a failed exec (ENOENT, EACCES, ...) as posix_spawn's own result.
    pid_t pid = -1;
    int rc = 0;
    {
        const interrupt::Recording recording;  // an interrupt from now on finds this child
        rc = ::posix_spawn(&pid, exec.path(), actions.get(), attr.get(), exec.argv(), exec.envp());
        if (rc == 0) {
            recording.child(pid, command.on_interrupt);
            own_child(pid);  // still under the recording: no stray hunt takes it for one
        }
    }
    // Its words are found outside the registry's lock: they read the program's first line.
    if (rc != 0) return exec_error(rc, command.program);
    return Child(pid, std::move(in.value()), std::move(out.value()), std::move(err.value()),
                 std::move(side.value()));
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

// The child has exited and is a zombie until now, so its pid still names its process group:
// what remains of the group is killed (a child's processes end with it), then the interrupt
// watcher lets go of the pid, before the pid is freed.
Result<ExitStatus> Child::reap() {
    (void)interrupt::signal_group(pid_, SIGKILL);
    interrupt::forget_child(pid_);
    int wait_status = 0;
    if (retry_eintr([&] { return ::waitpid(pid_, &wait_status, 0); }) < 0) return Error::last_os();
    disown_child(pid_);
    status_ = ExitStatus(wait_status);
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
