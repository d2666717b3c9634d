// ChildProcess: a program that a test runs as a child, with exactly the environment it is
// given, stdin on /dev/null, a pipe or closed, and stdout and stderr on pipes that one poll
// loop reads together while it writes the queued input, on pipes of one page that the test
// holds unread to make the child block in a write, or on a file opened at a path. Every wait
// is bounded: past its limit the child is killed. The child gets only descriptors 0, 1 and 2,
// SIGPIPE at its default and no blocked signal. Releasing kills and reaps a child not yet
// reaped. One thread per object.
// Test support only: it uses nothing of torvik, so that the reference plim's tests may use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::test_support {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The test process's environment less the entries named in `set` or starting with one of
// `dropped_prefixes`, then the pairs of `set` in order: NAME=value texts for ChildCommand::env.
std::vector<std::string> environment_with(const EnvPairs& set,
                                          const std::vector<std::string>& dropped_prefixes = {});

enum class Input { null, pipe, closed };
// pipe: read by the reading calls (or by whoever takes it). reader_gone: a pipe whose read end
// is closed before the child starts. held: a pipe of held_pipe_bytes that nothing reads until
// the test drains it, so that a write beyond it blocks the child. full: a held pipe already
// full when the child starts, so that the child blocks at its first write there. file: the
// path in ChildCommand::out_file or err_file, opened for writing (created at mode 0600 and
// truncated; /dev/null and /dev/full do as well); nothing of it is read.
enum class Output { pipe, reader_gone, held, full, file };
enum class Stream { out, err };

// The capacity of a held or full pipe: one page.
constexpr std::size_t held_pipe_bytes = 4096;

struct ChildCommand {
    std::string program;                 // a path; no search of PATH
    std::vector<std::string> args = {};  // argv[1..]; argv[0] is the program
    std::vector<std::string> env = {};   // the child's whole environment
    Input in = Input::null;
    Output out = Output::pipe;
    Output err = Output::pipe;
    std::string out_file = {};  // for Output::file
    std::string err_file = {};
    // The child leads a process group of its own (in the test's session), so that a stop of
    // it is never a stopped job of the test's group: were that group orphaned meanwhile (its
    // launcher gone), the kernel would send the child SIGHUP and SIGCONT.
    bool own_group = false;
};

struct Finished {
    pid_t pid = -1;
    int exit_code = -1;      // of a normal exit; -1 when a signal ended the child
    int signal = 0;          // the signal that ended it; 0 for none
    bool timed_out = false;  // the limit passed before the child and its outputs had ended
    std::string out;
    std::string err;
    double seconds = 0;  // from the start to the reaping
};

// An owned descriptor, closed on release.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

class ChildProcess {
public:
    using Until = std::function<bool(const std::string& out, const std::string& err)>;
    static constexpr std::chrono::milliseconds default_limit = std::chrono::minutes(2);

    // Starts the child; std::system_error (with the failing call) if it cannot. With Input::pipe
    // the test process ignores SIGPIPE from then on, so that a write to a child that has stopped
    // reading fails instead of killing the test.
    explicit ChildProcess(const ChildCommand& command);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

    // Writes bytes to the child's stdin (Input::pipe) as far as the pipe takes them at once,
    // and queues the rest for the reading calls to write.
    void write_input(std::string_view bytes);
    // Ends the child's stdin once the queued bytes are written (or the child stopped reading).
    void close_input();

    // Reads the outputs until until(out, err) holds or both have ended, at most for `limit`;
    // gives whether until() held. The child runs on either way.
    bool read_until(const Until& until, std::chrono::milliseconds limit);

    // The read end of stdout or stderr for a reader of the caller's own; empty if already taken.
    OwnedFd take_stdout() { return std::exchange(out_, {}); }
    OwnedFd take_stderr() { return std::exchange(err_, {}); }

    // A held or full output (until released): the bytes waiting in its pipe, a full one's
    // filler included; reading up to `at_most` of them out without blocking; closing its read
    // end, so that the child's next write there fails with EPIPE. std::logic_error for an
    // output that is not held.
    std::size_t held_bytes(Stream stream) const;
    std::string drain_held(Stream stream, std::size_t at_most = SIZE_MAX);
    void close_held(Stream stream);
    // Drops what is left of a full output's filler, which lets the child's write go on, and
    // makes a held or full output an Output::pipe: the reading calls read it, take_* gives it.
    void release_held(Stream stream);

    // Waits until the child sits in write(2) on its descriptor `fd`, as /proc/<pid>/syscall
    // shows (a held pipe keeps it there); false after `limit` or once the child is reaped.
    bool wait_until_writing(int fd, std::chrono::milliseconds limit) const;

    // Sends `signal` to a child not yet reaped; std::system_error if kill fails.
    void send_signal(int signal);
    // Whether the child has exited, reaping it if it has; does not block.
    bool has_exited();
    // Waits up to `limit` for the child's exit and reaps it; reads nothing. Whether it exited.
    bool reap_within(std::chrono::milliseconds limit);
    // Once the child is reaped: the code of its normal exit, -1 when a signal ended it.
    std::optional<int> exit_code() const;

    // Ends the input, reads both outputs to their end and reaps the child, all within `limit`;
    // past it kills the child. A held output is left as it is, for the test to drain after the
    // reaping; a child blocked on one runs into the limit. Later calls give the same record.
    Finished finish(std::chrono::milliseconds limit = default_limit);

private:
    using Clock = std::chrono::steady_clock;

    bool pump(const Until& until, Clock::time_point deadline);
    void write_pending_input();
    const OwnedFd& held(Stream stream) const;
    bool reap_by(Clock::time_point deadline);
    void keep_status(int wait_status);

    pid_t pid_ = -1;
    Clock::time_point started_;
    bool reaped_ = false;
    bool input_piped_ = false;
    bool close_requested_ = false;
    Finished record_;
    OwnedFd in_, out_, err_;
    OwnedFd held_[2];                  // by Stream: a held or full output's read end
    std::size_t filler_left_[2] = {};  // by Stream: of a full output's filler, still in the pipe
    std::string pending_input_;
    std::string out_text_, err_text_;
};

// Runs the child to its end: `input` (with Input::pipe) then end of input, both outputs read.
Finished run_child(const ChildCommand& command, std::string_view input = {},
                   std::chrono::milliseconds limit = ChildProcess::default_limit);

}  // namespace torvik::test_support
