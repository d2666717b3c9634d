#include "scenario/exactly_once.hpp"

#include "fixture/cli_contract.hpp"
#include "fixture/cli_path.hpp"
#include "fixture/isolated_home.hpp"
#include "fixture/unique_name.hpp"
#include "harness/failure.hpp"
#include "harness/fd.hpp"
#include "harness/quoted.hpp"
#include "harness/utf8.hpp"
#include "process/child.hpp"
#include "process/launcher.hpp"
#include "process/stderr_drain.hpp"
#include "process/stream_collector.hpp"
#include "scenario/occurrences.hpp"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace torvik {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto settle_wait = 500ms;        // listener and collector started -> info.json read
constexpr auto hook_pause = 50ms;          // send exited -> hook check starts
constexpr auto delivery_deadline = 2s;     // from the end of the hook check
constexpr auto delivery_step = 100ms;
constexpr auto exit_deadline = 12s;        // from the end of the stop call
constexpr auto exit_step = 200ms;

// The running listener with the two readers of its output. Whichever way the case ends, from
// the moment the listener runs, it is killed and reaped before the readers are joined (they end
// when its pipes close), and all of it before the isolated home, declared earlier, is removed.
class Listener {
public:
    explicit Listener(Child child) : child_(std::move(child)) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { end(); }

    // The collector on the listener's output and the drain on its error output.
    void start_readers() {
        std::optional<Fd> out = child_.take_stdout();
        if (!out) fail_missing("stream child stdout missing");
        collector_.emplace(StreamCollector::start(std::move(*out)));
        std::optional<Fd> err = child_.take_stderr();
        drain_.emplace(StderrDrain::start(err ? std::move(*err) : Fd()));
    }

    Child& child() { return child_; }
    StreamCollector& collector() { return *collector_; }

    // Kill and reap the listener, then join its readers; results are ignored. Idempotent.
    void end() noexcept {
        if (ended_) return;
        ended_ = true;
        try {
            (void)child_.kill();
            (void)child_.wait();
            if (collector_) collector_->join();
            if (drain_) drain_->join();
        } catch (...) {
            // Out of memory while ending: nothing is left to do that could succeed.
        }
    }

private:
    Child child_;
    std::optional<StreamCollector> collector_;
    std::optional<StderrDrain> drain_;
    bool ended_ = false;
};

Result<std::string> read_utf8_file(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return Error::last_os();
    Result<std::string> text = read_to_end(file.get());
    if (text.ok() && !is_valid_utf8(text.value()))
        return Error::own("InvalidData", "stream did not contain valid UTF-8");
    return text;
}

// The session id the listener wrote into info.json; read once, never retried.
std::string read_session_id(const fs::path& home, const std::string& session_name) {
    const fs::path path =
        home / cli::kiv_dir / cli::sessions_dir / session_name / cli::info_file;
    const std::string text = value_or_fail(read_utf8_file(path), "info.json missing");
    nlohmann::json info;
    try {
        info = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {  // a syntax error or a number overflow
        fail_with("info.json parse", Error::json(error.what()));
    }
    const auto member = info.is_object() ? info.find(cli::session_id_key) : info.end();
    if (member == info.end() || !member->is_string()) fail_missing("session_id field missing");
    return member->get<std::string>();
}

Command cli_command(const fs::path& home, std::vector<std::string> args) {
    return Command{.program = cli_exe_path(), .args = std::move(args), .env = home_env(home)};
}

// Sends race_token and a line end to the session and requires the send to exit 0.
void send_message(const fs::path& home, const std::string& session_name,
                  const std::string& race_token) {
    Command command = cli_command(home, cli::send_args(session_name));
    command.in = command.out = command.err = Stdio::piped;
    Child send = value_or_fail(Child::spawn(command), "spawn send failed");
    if (!send.has_stdin()) fail_missing("deliver stdin missing");
    value_or_fail(send.write_stdin(race_token + "\n"), "write to deliver stdin failed");
    send.close_stdin();  // the send sees end of input only now
    const ChildOutput output = value_or_fail(send.read_outputs());
    const ExitStatus status = value_or_fail(send.wait(), "wait send failed");
    check_equal(status.code(), 0, "send must exit 0; stderr: " + decode_utf8_lossy(output.stderr_bytes));
}

// Waits up to the deadline for the marker on either path; its end is no failure.
void await_delivery(StreamCollector& collector, const HookCheckOutcome& hook,
                    const std::string& race_token) {
    const auto deadline = Clock::now() + delivery_deadline;
    while (Clock::now() < deadline) {
        if (collector.snapshot().find(race_token) != std::string::npos) return;
        if (hook.stdout_text.find(race_token) != std::string::npos) return;
        std::this_thread::sleep_for(delivery_step);
    }
}

// Asks the listener to end. Only a read error on the call's pipes fails the case.
void stop_listener(const fs::path& home, const std::string& session_name) {
    Command command = cli_command(home, cli::stop_args(session_name));
    command.in = Stdio::null;
    command.out = command.err = Stdio::piped;
    Result<Child> stop = Child::spawn(command);
    if (!stop.ok()) return;
    value_or_fail(stop.value().read_outputs());
    (void)stop.value().wait();
}

// Gives the listener up to the deadline to exit; its end is no failure.
void await_exit(Child& listener) {
    const auto deadline = Clock::now() + exit_deadline;
    while (Clock::now() < deadline) {
        const Result<std::optional<ExitStatus>> exited = listener.try_wait();
        if (!exited.ok() || exited.value()) return;
        std::this_thread::sleep_for(exit_step);
    }
}

void check_exactly_once(const std::string& stream_text, const std::string& hook_text,
                        const std::string& race_token) {
    const std::size_t stream_count = count_occurrences(stream_text, race_token);
    const std::size_t hook_count = count_occurrences(hook_text, race_token);
    if (stream_count > std::numeric_limits<std::size_t>::max() - hook_count)
        fail_unexpected(Error::own("Overflow", "attempt to add with overflow"));
    const std::size_t total = stream_count + hook_count;
    check_equal(total, std::size_t{1},
                "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
                    " hook_count=" + std::to_string(hook_count) +
                    " (expected total=1)\nstream stdout: " + quoted_form(stream_text) +
                    "\nhook stdout: " + quoted_form(hook_text));
}

}  // namespace

void stream_and_hook_check_deliver_exactly_once() {
    const IsolatedHome home = setup_home();
    const std::string session_name = unique_name("torvik");
    Listener listener(spawn_cli(home.path(), cli::listener_args(session_name), {}));
    listener.start_readers();
    std::this_thread::sleep_for(settle_wait);

    const std::string session_id = read_session_id(home.path(), session_name);
    const std::string race_token = "RACE_TOKEN_" + unique_name("body");
    send_message(home.path(), session_name, race_token);
    std::this_thread::sleep_for(hook_pause);

    const HookCheckOutcome hook = run_hook_check(home.path(), session_id);
    check_equal(hook.exit_code, 0, "hook-check must always exit 0");
    await_delivery(listener.collector(), hook, race_token);

    stop_listener(home.path(), session_name);
    await_exit(listener.child());
    listener.end();
    const std::string stream_text = listener.collector().snapshot();

    check_exactly_once(stream_text, hook.stdout_text, race_token);
}

}  // namespace torvik
