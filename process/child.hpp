// Child: one started child process, owned by one handle, with the pipe ends it was given.
// spawn starts the program as posix_spawn would (clean signal state, only descriptors 0, 1, 2;
// process/child_start.hpp) as the leader of a process group of its own; kill and signal_group reach
// the whole group, and reaping the child kills what is left of it, so nothing the child started
// outlives it. wait, wait_for, read_outputs and write_stdin block the calling thread; try_wait,
// kill and signal_group never wait for the child, but they, spawn and reaping take the interrupt
// registry's lock (see kill). The first reaping keeps the status; later waits return it and kill
// does nothing. Releasing the handle closes the pipe ends it still holds, never kills or waits. One
// thread at a time.
#pragma once

#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "base/result.hpp"
#include "process/pausable.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sock_fprog;  // linux/filter.h

namespace torvik {

struct HeldChild;  // process/held_spawn.hpp

enum class Stdio { inherit, null, piped };

struct Command {
    std::filesystem::path program{};
    std::vector<std::string> args{};  // argv[1..]; argv[0] is the program path
    // Set in order on top of the inherited environment; a later pair of the same name wins.
    std::vector<std::pair<std::string, std::string>> env{};
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    // A further pipe whose write end the child has as descriptor 3, for a channel of its own
    // beside its output and error (a worker's status lines); the parent takes the read end.
    bool side_channel = false;
    // How an interrupt ends it: its group killed, or (a copy of torvik) the signal handed on.
    interrupt::Ending on_interrupt = interrupt::Ending::kill;
};

// How a reaped child ended, as waitpid reported it.
class ExitStatus {
public:
    explicit ExitStatus(int wait_status) : wait_status_(wait_status) {}
    // The exit code of a normal exit; -1 when a signal ended the child.
    int code() const;
    // The signal that ended the child, if one did.
    std::optional<int> signal() const;

private:
    int wait_status_;
};

struct ChildOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// The bytes that wait unread in the pipe that `end` is an end of.
Result<std::size_t> unread_bytes(const Fd& end);

// The error of an exec of `program` that failed with errnum, in words where the system's alone
// would mislead: a directory (EACCES) is named as one, and a file that exists although the exec
// found no such file is a script whose #! line names a missing interpreter (which it names) or a
// binary whose loader is missing. Anything else is the system's error.
Error exec_error(int errnum, const std::filesystem::path& program);

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() = default;

    // Starts command.program; an exec failure (no such file, not executable) is the error, as
    // exec_error gives it.
    static Result<Child> spawn(const Command& command);
    // The same under the hold-point filter, with its notification descriptor; a failed exec or
    // a filter the kernel refuses is the error (held_spawn.cpp).
    static Result<HeldChild> spawn_held(const Command& command);

    // The child's process id, for reports only: it may belong to another process once reaped.
    pid_t pid() const { return pid_; }
    // The child with the process group it leads, or the child alone, to stop and continue.
    Pausable pausable(Pausable::Reach reach) const { return Pausable(pid_, reach); }
    bool has_stdin() const { return stdin_.valid(); }
    // The read ends of the output pipes; the handle keeps none afterwards.
    std::optional<Fd> take_stdout();
    std::optional<Fd> take_stderr();
    std::optional<Fd> take_side_channel();

    // Writes all of bytes to the child's input (an interrupted write is repeated, a write that
    // accepts nothing is Error WriteZero); the input stays open.
    Status write_stdin(std::string_view bytes);
    // A read end of this process's own on the child's input pipe (reopened through
    // /proc/self/fd, close-on-exec), so that what the child left unread can be counted once it
    // has exited (unread_bytes); invalid when the input is not piped or cannot be reopened.
    // While it is held no write to the input fails with EPIPE: once the pipe is full a write
    // blocks instead, so write at most PIPE_BUF bytes (which an empty pipe always takes).
    Fd input_reader() const;
    void close_stdin() { stdin_.reset(); }

    // Closes the input, then reads the output pipes the handle holds to their ends, both at
    // once; the pipes are closed afterwards. A pipe not piped or taken reads as empty. Once the
    // child has exited, what is left of its group is killed, so that no process it started
    // keeps the pipes open.
    Result<ChildOutput> read_outputs();

    // Blocks until the child has exited; after the first reaping gives the kept status.
    Result<ExitStatus> wait();
    // The status if the child has exited, nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits up to `bound` for the child to exit and reaps it as try_wait does: the status the
    // moment it has exited (at once if it had already), nothing if it still runs when the bound
    // ends. The exit itself wakes the wait (a pidfd), not a look in steps.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds bound);
    // Sends SIGKILL to the child's process group; a reaped child gets no signal and the call
    // succeeds. Signals through the process-wide interrupt registry, under its lock, so it waits
    // while another thread holds that lock: a spawn until the exec has succeeded or failed, and the
    // interrupt watcher, once a signal came, until the process ends; then kill does not return.
    // try_wait takes the same lock when it reaps.
    Status kill();
    // Sends signal_number to the child's process group (SIGSTOP and SIGCONT, say). The
    // group's id is the child's pid, which is not reused before the child is reaped; a reaped
    // child's group gets no signal (what was left of it was killed at the reaping) and the
    // result is ESRCH. A group that is stopped when the child is killed or reaped dies all
    // the same: SIGKILL ends stopped processes.
    Status signal_group(int signal_number);

private:
    Child(pid_t pid, Fd in, Fd out, Fd err, Fd side)
        : pid_(pid),
          stdin_(std::move(in)),
          stdout_(std::move(out)),
          stderr_(std::move(err)),
          side_(std::move(side)) {}
    Result<ExitStatus> reap();
    // The one start of spawn and spawn_held: the filter, when given, is installed in the child
    // before its exec, and its listener comes to `listener`.
    static Result<Child> start(const Command& command, const sock_fprog* filter, Fd* listener);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;  // set once the child is reaped
    Fd stdin_;
    Fd stdout_;
    Fd stderr_;
    Fd side_;
};

}  // namespace torvik
