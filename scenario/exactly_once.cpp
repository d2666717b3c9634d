#include "scenario/exactly_once.hpp"

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "contract/failure.hpp"
#include "contract/run_record.hpp"
#include "fixture/cli_contract.hpp"
#include "fixture/isolated_home.hpp"
#include "fixture/session_file.hpp"
#include "fixture/unique_name.hpp"
#include "process/child.hpp"
#include "process/chunked_text.hpp"
#include "process/strays.hpp"
#include "scenario/call_holds.hpp"
#include "scenario/listener.hpp"
#include "scenario/occurrences.hpp"
#include "scenario/overload.hpp"
#include "scenario/perturbation.hpp"
#include "scenario/plim_calls.hpp"
#include "scenario/run_log.hpp"
#include "scenario/schedule.hpp"

#include <limits.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace torvik {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto settle_wait = 500ms;     // listener and collector started -> info.json read
constexpr auto hook_pause = 50ms;       // send exited -> hook check starts
constexpr auto delivery_deadline = 2s;  // from the end of the hook check
constexpr auto exit_deadline = 12s;     // from the end of the stop call
// What a run spends besides those waits and its schedule's stops and holds, generously on a
// loaded machine: the home, the calls (each a process start), and a worker's probe for holds
// before its first run.
constexpr auto calls_allowance = 8s;

// Sleeps for a fixed wait; one that overran says that the machine was overloaded, a warning of
// the machine's that --strict does not fail.
void timed_sleep(RunLog& log, std::string_view wait, std::chrono::milliseconds asked) {
    const auto started = Clock::now();
    std::this_thread::sleep_for(asked);
    if (const auto warning = overrun_warning(wait, asked, Clock::now() - started))
        log.warn(*warning, WarningKind::machine);
}

// A call's output in a failure message: "(empty)" in words, else its last few KiB decoded
// (each ill-formed sequence as U+FFFD), without its last line end, in the plain form: the
// plim's words as it wrote them, but no control character or escape sequence reaches a
// terminal, and each further line is indented as the record indents error output, so that
// none can pass for a line of the report. After "..." when earlier bytes were dropped.
std::string shown_output(std::string_view bytes) {
    if (bytes.empty()) return "(empty)";
    const OutputTail tail = tail_of(bytes);
    std::string_view text = tail.bytes;
    if (text.ends_with('\n')) text.remove_suffix(1);
    return (tail.truncated ? "..." : "") + plain_form(decode_utf8_lossy(text), "    ");
}

// Sends race_token and a line end to the session and requires the send to exit 0 having read
// it; a send that fails is shown with its stderr and its stdout, where a CLI may say what went
// wrong.
void send_message(RunLog& log, CallHolds& holds, DetachedProcesses& detached, const fs::path& home,
                  const std::string& session_name, const std::string& race_token) {
    Command command = cli_command(home, cli::send_args(session_name));
    command.in = command.out = command.err = Stdio::piped;
    const CallStarter start = holds.starter("send");
    Child send =
        started_or_fail(start ? start(command) : Child::spawn(command), "spawn send failed");
    log.call_started("send", send);
    if (!send.has_stdin()) fail_missing("deliver stdin missing");
    const std::string message = race_token + "\n";
    // What the send leaves of its message unread is counted after its exit with a reader of
    // our own, so that a send that exits at once is caught however the write raced its exit;
    // the message is far below PIPE_BUF, so the write cannot block on it. Without the reader,
    // the write may still meet a send that has gone.
    const Fd reader = message.size() <= PIPE_BUF ? send.input_reader() : Fd();
    const Status written = send.write_stdin(message);
    const bool refused = !written.ok() && written.error().kind() == ErrorKind::broken_pipe;
    if (!written.ok() && !refused) fail_with("write to deliver stdin failed", written.error());
    send.close_stdin();  // the send sees end of input only now
    const ChildOutput output = value_or_fail(send.read_outputs());
    const ExitStatus status = value_or_fail(send.wait(), "wait send failed");
    holds.exited("send");
    log.call_ended("send", status, tail_of(output.stderr_bytes));
    const Result<std::size_t> left = reader ? unread_bytes(reader) : Result<std::size_t>(0);
    const std::size_t unread = left.ok() ? left.value() : 0;
    if (unread > 0)
        log.note("send", "left " + std::to_string(unread) + " of the " +
                             std::to_string(message.size()) + " bytes of its message unread");
    detached.look("after the send");
    const std::string outputs = "stderr: " + shown_output(output.stderr_bytes) +
                                "; stdout: " + shown_output(output.stdout_bytes);
    check_equal(status.code(), 0, "send must exit 0; " + outputs);
    if (unread > 0 || refused)
        throw Failure("send exited before it read its message: " + RunLog::describe(status) +
                          (refused ? ", its input closed before the message was written whole"
                                   : " with " + std::to_string(unread) + " of its " +
                                         std::to_string(message.size()) + " bytes unread") +
                          "; " + outputs,
                      Here::current());
}

HookCheckOutcome hook_check(RunLog& log, Perturbation& perturbation, CallHolds& holds,
                            DetachedProcesses& detached, const fs::path& home,
                            const std::string& session_id) {
    log.begin("hook-check");
    const auto started = RunLog::Clock::now();
    HookCheckOutcome hook = run_hook_check(
        home, session_id, [&](const Child& child) { perturbation.hook_started(child); },
        holds.starter("hook-check"));
    holds.exited("hook-check");
    perturbation.hook_exited();
    log.hook_check(started, hook);
    detached.look("after the hook check");
    check_equal(hook.exit_code, 0, "hook-check must always exit 0");
    return hook;
}

// Waits up to the deadline for the marker on either path; its end is no failure.
void await_delivery(RunLog& log, StreamCollector& collector, const HookCheckOutcome& hook,
                    const std::string& race_token) {
    log.begin("delivery poll");
    const auto deadline = Clock::now() + delivery_deadline;
    if (collector.contains(race_token))
        return log.note("delivery poll", "ended: the marker is on the stream");
    if (hook.stdout_text.find(race_token) != std::string::npos)
        return log.note("delivery poll", "ended: the marker is in the hook check's output");
    // Woken by each line that reaches the stream; the stream's end means no marker can come.
    if (collector.wait_for(race_token, deadline))
        return log.note("delivery poll", "ended: the marker is on the stream");
    if (Clock::now() < deadline)
        return log.note("delivery poll", "ended: the stream ended without the marker");
    log.note("delivery poll", "ended: no marker within 2 s");
}

// Asks the listener to end. Only a read error on the call's pipes fails the case.
void stop_listener(RunLog& log, DetachedProcesses& detached, const fs::path& home,
                   const std::string& session_name) {
    Command command = cli_command(home, cli::stop_args(session_name));
    command.in = Stdio::null;
    command.out = command.err = Stdio::piped;
    log.begin("stop");
    // Before the spawn: the call may act (and the marker arrive) before the spawn returns here.
    const auto started = RunLog::Clock::now();
    Result<Child> stop = Child::spawn(command);
    if (!stop.ok()) {
        log.note("stop", "could not start: " + stop.error().render());
        return log.warn("the stop call could not start: " + stop.error().render());
    }
    log.stop_started(stop.value(), started);
    const ChildOutput output = value_or_fail(stop.value().read_outputs());
    const Result<ExitStatus> status = stop.value().wait();
    detached.look("after the stop");
    if (!status.ok()) {
        log.note("stop", "could not be waited for: " + status.error().render());
        return log.warn("waiting for the stop call failed: " + status.error().render());
    }
    log.call_ended("stop", status.value(), tail_of(output.stderr_bytes));
    if (status.value().code() != 0)
        log.warn("the stop call " + RunLog::describe(status.value()) + "; expected exit 0");
}

// Gives the listener up to the deadline to exit, and goes on the moment it does; its end is no
// failure. True when it exited.
bool await_exit(RunLog& log, Child& listener) {
    log.begin("exit wait");
    const Result<std::optional<ExitStatus>> exited = listener.wait_for(exit_deadline);
    return !exited.ok() || exited.value();
}

// The texts are the quoted excerpts of the outputs: a huge output shows its head and its tail.
void check_exactly_once(const std::string& stream_text, const std::string& hook_text,
                        std::size_t stream_count, std::size_t hook_count) {
    // Each count is bounded by its text's size: the sum cannot overflow.
    const std::size_t total = stream_count + hook_count;
    check_equal(total, std::size_t{1},
                "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
                    " hook_count=" + std::to_string(hook_count) +
                    " (expected total=1)\nstream stdout: " + stream_text +
                    "\nhook stdout: " + hook_text);
}

// Put in the record, as a failure leaves the case, when it came and what the schedule had done
// by then: the timing steps and the holds made. It goes before the perturbation, the listener
// and the holds, so that the moment is the failure's and nothing has been let go yet.
struct FailureStep {
    RunLog& log;
    Perturbation& perturbation;
    CallHolds& holds;
    const std::optional<Schedule>& schedule;
    int unwinding = std::uncaught_exceptions();

    ~FailureStep() {
        if (std::uncaught_exceptions() <= unwinding) return;
        try {
            log.failed(Clock::now());
            log.perturbed(perturbation.finish());
            // Holds that never counted a point (not armed yet) tell nothing of the calls.
            const HoldReport report = holds.report();
            const bool counted =
                std::any_of(report.calls.begin(), report.calls.end(),
                            [](const CallRecord& call) { return !call.points.empty(); });
            if (schedule && (counted || !report.holds.empty()))
                log.held(report, schedule->holds.size(), Clock::now());
        } catch (...) {
            // Out of memory: the record says less of the schedule.
        }
    }
};

// Counts the marker on both paths, and checks that it came out exactly once.
void count_markers(RunLog& log, StreamCollector& collector, const HookCheckOutcome& hook,
                   const std::string& race_token) {
    log.begin("counting");
    // The text is looked at where it lies: a huge output is not copied.
    struct StreamLook {
        std::size_t count;
        std::size_t first;
        std::string excerpt;
    };
    const StreamLook stream = collector.with_text([&](const ChunkedText& text) {
        return StreamLook{count_occurrences(text, race_token), text.find(race_token),
                          quoted_excerpt(text)};
    });
    // What a failed read left unread could hold the marker: no count of the rest can pass.
    if (const std::optional<Error> failure = collector.read_failure())
        fail_with("stream read failed", *failure);

    const std::size_t hook_count = count_occurrences(hook.stdout_text, race_token);
    log.counted(collector, stream.first, stream.count, hook_count);
    check_exactly_once(stream.excerpt, quoted_excerpt(hook.stdout_text), stream.count, hook_count);
}

}  // namespace

std::chrono::milliseconds longest_run() {
    // A schedule stops the listener once and holds at most two calls.
    return settle_wait + hook_pause + delivery_deadline + exit_deadline + collector_end_bound +
           longest_pause + 2 * longest_hold + calls_allowance;
}

void stream_and_hook_check_deliver_exactly_once(CaseContext& context) {
    RunLog log(context);  // the run record, kept as the steps go; it judges nothing
    IsolatedHome home = setup_home();
    // Released just before the home, however the case ends, even by a failure: the home's
    // removal is the last step, and a home that could not be removed is a warning of the run
    // (the log outlives the home).
    const struct HomeRemovalStep {
        RunLog& log;
        IsolatedHome& home;
        ~HomeRemovalStep() {
            try {
                log.begin("home removal");
                if (const Status removed = home.remove(); !removed.ok())
                    log.warn(removed.error().message());
            } catch (...) {
                // Out of memory: the step before stays named, and the home's handle names a
                // home it could not remove on standard error as it is released.
            }
        }
    } home_removal_step{log, home};
    const std::string session_name = unique_name("torvik");
    // Under an exploration's schedule the calls get to run at drawn moments, or are held at
    // drawn system calls: the holds outlive every call, and the perturbation leaves nothing
    // stopped however the case ends, before the listener ends.
    const std::optional<Schedule> schedule = log.schedule();
    CallHolds holds = CallHolds::for_run(schedule, home.path(), log);
    check_session_path_fits(home.path(), session_name);
    // What a call detaches (a local daemon, say) lives until the listener's end, the run's end.
    DetachedProcesses detached;
    log.begin("listener");
    Listener listener(
        spawn_cli(home.path(), cli::listener_args(session_name), {}, holds.starter("listener")),
        detached, log.listener_observer());
    log.listener_started(listener.child());
    listener.start_readers();
    Perturbation perturbation(schedule && schedule->timing() ? schedule : std::nullopt);
    // A failure from here on leaves in the record when it came and what the schedule had done
    // by then, so that a failure that no hold or stop touched is told from a race.
    const FailureStep failure_step{log, perturbation, holds, schedule};
    log.begin("settle");
    timed_sleep(log, "settle wait", settle_wait);

    log.reading_session(session_file_path(home.path(), session_name));
    const std::string session_id = read_session_id(home.path(), session_name);
    log.session(session_id);
    detached.look("before the send", "the listener");  // the only call so far
    const std::string race_token = "RACE_TOKEN_" + unique_name("body");
    perturbation.before_send(listener.child());
    holds.arm();
    send_message(log, holds, detached, home.path(), session_name, race_token);
    perturbation.send_exited(hook_pause);
    log.begin("pause");
    timed_sleep(log, "hook pause", hook_pause);

    const HookCheckOutcome hook =
        hook_check(log, perturbation, holds, detached, home.path(), session_id);
    await_delivery(log, listener.collector(), hook, race_token);
    log.perturbed(perturbation.finish());
    holds.release_all();
    const auto released = Clock::now();

    log.before_stop(listener.child());
    stop_listener(log, detached, home.path(), session_name);
    log.exit_wait_ended(await_exit(log, listener.child()));
    log.begin("listener's end");
    listener.end();
    // The last that left a group reach this process only as their parents die: none outlives
    // the case.
    holds.exited("listener");
    if (holds.active()) log.held(holds.report(), schedule->holds.size(), released);
    log.strays("run", end_strays());
    count_markers(log, listener.collector(), hook, race_token);
}

}  // namespace torvik
