// Runs the built plim as a child inside a temporary home, through the tests' one child runner
// (support/child_process.hpp): one-shot calls to their exit, and running children (a listener,
// or any call the test lets run on) whose stdout and stderr reader threads gather while the
// test goes on, or whose stdout the test holds unread.
// Used by the test thread and by threads it starts; a Child belongs to one thread.
#pragma once

#include "support/child_process.hpp"
#include "support/output_reader.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::refcli_test {

using Env = test_support::EnvPairs;

// exit_code (-1 when a signal ended the child), out and err of a call run to its end.
using RunResult = test_support::Finished;

// Where the child's stdout goes: a pipe the test reads, a pipe whose reader has gone, or a
// pipe of one page that nobody reads until the test drains it (a write beyond it blocks).
enum class Stdout { piped, reader_gone, held };
// Where the child's stderr goes: a pipe the test reads, or a pipe of one page that is full
// before the child starts, so that the child blocks at its first write there until the test
// calls release_stderr().
enum class Stderr { piped, full };

// The capacity of a held or full pipe.
using test_support::held_pipe_bytes;

class Child {
public:
    // Starts the child with `input` (at most a pipe's worth) and then the end of input on its
    // stdin.
    Child(const test_support::ChildCommand& command, std::string_view input);
    Child(Child&&) = delete;
    // Kills and reaps the child if the test has not, then waits for the readers.
    ~Child() = default;

    pid_t pid() const { return process_.pid(); }

    // Waits until the child's stdout (or stderr) holds `text`; false after `bound`, or once
    // that output has ended without it.
    bool wait_for_stdout(std::string_view text,
                         std::chrono::seconds bound = std::chrono::seconds(20));
    bool wait_for_stderr(std::string_view text,
                         std::chrono::seconds bound = std::chrono::seconds(20));
    // Waits for the line the listener writes once its session is set up.
    bool wait_until_ready(std::chrono::seconds bound = std::chrono::seconds(20)) {
        return wait_for_stderr("plim: listening on session", bound);
    }
    // The exit code if the child has exited, without blocking.
    std::optional<int> exit_code_now();
    // Waits up to `bound` for the exit; the exit code, or nullopt while it still runs.
    std::optional<int> exit_code_within(std::chrono::milliseconds bound);
    // Stdout::held: the bytes waiting in the pipe, and reading up to `at_most` of them out
    // (without blocking).
    std::size_t held_stdout_bytes() const;
    std::string drain_held_stdout(std::size_t at_most = SIZE_MAX);
    // Stdout::held: closes the read end, so that the child's next write fails with EPIPE.
    void close_held_stdout();
    // Stderr::full: starts reading stderr (the filler is dropped), which unblocks the child.
    void release_stderr();
    // SIGKILL, then reap.
    void kill_and_reap();
    // Waits until the child sits in write(2) on its descriptor `fd` (as /proc/<pid>/syscall
    // shows), which a full pipe keeps it in; false after `bound`.
    bool wait_until_writing(int fd, std::chrono::seconds bound = std::chrono::seconds(20));
    // Waits for the exit (killing the child past the runner's limit), then for both outputs to
    // end.
    int wait_exit();
    std::string out() const;
    std::string err() const;

private:
    bool stderr_full_;
    // Before the process: released after it, so that the pipes have ended when they join.
    std::optional<test_support::OutputReader> out_reader_, err_reader_;
    test_support::ChildProcess process_;
};

class Plim {
public:
    explicit Plim(std::filesystem::path home) : home_(std::move(home)) {}

    RunResult run(const std::vector<std::string>& args, std::string_view input = {},
                  const Env& extra = {}, Stdout out = Stdout::piped) const;
    // Starts the call and lets it run on; `input` (at most a pipe's worth) is on its stdin.
    std::unique_ptr<Child> start(const std::vector<std::string>& args, std::string_view input = {},
                                 const Env& extra = {}, Stdout out = Stdout::piped,
                                 Stderr err = Stderr::piped) const;
    // poll <session> listen --setup --pulse-interval <pulse>
    std::unique_ptr<Child> listen(const std::string& session, const Env& extra = {},
                                  unsigned pulse = 10, Stdout out = Stdout::piped) const;

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path session_dir(const std::string& session) const {
        return home_ / ".kiv" / "plimery" / session;
    }

private:
    test_support::ChildCommand command(const std::vector<std::string>& args, const Env& extra,
                                       Stdout out, Stderr err) const;
    std::filesystem::path home_;
};

}  // namespace torvik::refcli_test
