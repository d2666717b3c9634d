#include "scenario/exactly_once.hpp"

#include "fixture/cli_contract.hpp"
#include "fixture/isolated_home.hpp"
#include "fixture/session_file.hpp"
#include "fixture/unique_name.hpp"
#include "harness/failure.hpp"
#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "process/child.hpp"
#include "process/launcher.hpp"
#include "process/listener.hpp"
#include "scenario/occurrences.hpp"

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
        fail_unexpected(Error::own(ErrorKind::overflow, "attempt to add with overflow"));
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
