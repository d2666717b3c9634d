// Runs the built plim as a child inside a temporary home: one-shot calls to their exit, and
// a listener whose stdout and stderr two reader threads gather while the test goes on.
// Used by the test thread and by threads it starts; a Listener belongs to one thread.
// Children and directories come from the tests' support library, which shares no code with
// torvik: plim's tests stay as independent of torvik as plim itself.
#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace torvik::refcli_test {

using Env = test_support::EnvPairs;
using RunResult = test_support::Finished;
// Where the child's stdout goes: a pipe the test reads, or a pipe whose reader has gone.
using Stdout = test_support::Output;

// A fresh home in $TMPDIR (else /tmp), removed with its contents on release.
struct TempHome : test_support::TempDir {
    TempHome() : TempDir("plim-test") {}
};

class Listener {
public:
    explicit Listener(const test_support::ChildSpec& spec);
    Listener(Listener&&) = delete;
    ~Listener();  // kills and reaps the child if the test has not

    // Waits until the child's stdout (or stderr) holds `text`; false after `bound`.
    bool wait_for_stdout(std::string_view text, std::chrono::seconds bound = std::chrono::seconds(20));
    bool wait_for_stderr(std::string_view text, std::chrono::seconds bound = std::chrono::seconds(20));
    // Waits for the line the listener writes once its session is set up.
    bool wait_until_ready() { return wait_for_stderr("plim: listening on session"); }
    // The exit code if the child has exited, without blocking.
    std::optional<int> exit_code_now();
    // Waits for the exit, then for both outputs to end.
    int wait_exit();
    std::string out();
    std::string err();

private:
    bool wait_for(std::string Listener::*stream, std::string_view text,
                  std::chrono::seconds bound);
    void read_into(test_support::OwnedFd fd, std::string Listener::*stream);

    test_support::ChildProcess child_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string out_, err_;
    std::thread out_reader_, err_reader_;
};

class Plim {
public:
    explicit Plim(std::filesystem::path home) : home_(std::move(home)) {}

    RunResult run(const std::vector<std::string>& args, std::string_view input = {},
                  const Env& extra = {}, Stdout out = Stdout::pipe) const;
    // poll <session> listen --setup --pulse-interval <pulse>
    std::unique_ptr<Listener> listen(const std::string& session, const Env& extra = {},
                                     unsigned pulse = 10, Stdout out = Stdout::pipe) const;

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path session_dir(const std::string& session) const {
        return home_ / ".kiv" / "plimery" / session;
    }

private:
    std::vector<std::string> environment(const Env& extra) const;
    std::filesystem::path home_;
};

}  // namespace torvik::refcli_test
