// The fault matrix: each row runs torvik, built against the fake plim, as a child with one
// fault mode in its environment and a TMPDIR of its own, and checks the exit status, the
// report, a lower bound on the wall time where the row is about a wait, and that nothing is
// left behind: the TMPDIR is empty, the listener is gone and the fake saw no contract breach.
#include "fake_cli/fake_texts.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace test_support = torvik::test_support;
using nlohmann::json;
using test_support::Finished;

constexpr std::string_view case_name = "stream_and_hook_check_deliver_exactly_once";
// Far above the longest row (about 13 s); a torvik that hangs is killed and the row fails.
constexpr auto child_limit = std::chrono::seconds(90);

// The test's own environment without FAKE_PLIM_*, TORVIK_STRICT and the variables a row sets,
// then the row's.
std::vector<std::string> child_env(const test_support::EnvPairs& set) {
    return test_support::environment_with(set, {"FAKE_PLIM_", "TORVIK_STRICT"});
}

// --- the row's directory --------------------------------------------------------------------

// base/tmp is the row's TMPDIR; the pid file and the fake's log lie beside it, not in it.
class RowDir {
public:
    RowDir() { fs::create_directory(tmp()); }
    fs::path tmp() const { return base_ / "tmp"; }
    fs::path pid_file() const { return base_ / "listener.pid"; }
    fs::path log_file() const { return base_ / "fake.log"; }
    fs::path outside() const { return base_ / "outside"; }  // for a row that swaps the home

private:
    test_support::TempDir base_{"torvik-e2e"};
};

using test_support::lines_of;
using test_support::read_text;

std::string clipped(const std::string& text, std::size_t limit = 3000) {
    return text.size() <= limit
               ? text
               : text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

// --- the table --------------------------------------------------------------------------------

enum class Report { json, pretty, list };
enum class Cli { fake, missing };
enum class Match { exact, prefix, pattern };  // pattern: the message is an ECMAScript regex
// Warnings that fail: by the option, by TORVIK_STRICT=<value> in the environment, or not.
struct Strict {
    bool option = false;
    std::string env = "";
};

struct Row {
    std::string name;
    std::string mode;  // FAKE_PLIM_MODE
    int exit_status;   // 0 passed, 101 failed
    std::string message =
        "";  // of the failure; {S} stands for the session name, {T} for the marker
    Match match = Match::exact;
    double min_seconds = 0;
    // The fake's calls in order; a failed case may add a stop call. Empty: nothing ran.
    std::string calls = "poll send hook-check stop";
    Report report = Report::json;
    Cli cli = Cli::fake;
    bool slow = false;
    // The run record in the json report: the path that delivered after a pass, a part of each
    // warning (no other warning may show), and "<call>: <part of its error output>".
    std::string delivered_by = "";
    std::vector<std::string> warnings = {};
    std::string error_output = "";
    // Each a pattern (ECMAScript) that a line of the timeline must hold.
    std::vector<std::string> timeline = {};
    // torvik and the fake run under this limit of their address space (ulimit -v); 0: none.
    long address_space_kib = 0;
    bool tmpdir_missing = false;    // TMPDIR names a directory that does not exist
    std::size_t tmpdir_length = 0;  // TMPDIR is a directory whose path has this many bytes
    Strict strict = {};
    // The plim puts an outside directory in the home's place: the TMPDIR then holds that
    // directory, with every file it had, at the home's path, and the home, emptied, beside it.
    bool swaps_home = false;
    bool overloaded = false;  // torvik is stopped for settle_pause in its settle wait
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string invariant(int stream, int hook, std::string_view stream_quoted,
                      std::string_view hook_quoted) {
    return "equality check failed: exactly-once invariant violated: stream_count=" +
           std::to_string(stream) + " hook_count=" + std::to_string(hook) +
           " (expected total=1)\nstream stdout: " + std::string(stream_quoted) +
           "\nhook stdout: " + std::string(hook_quoted) +
           "\n  measured: " + std::to_string(stream + hook) + "\n  expected: 1";
}

// What the listener detached comes back as it exits: after the stop, or at its end.
constexpr char listener_detached[] =
    "listen --setup --pulse-interval 10\" \\(seen first (after the stop|at the listener's "
    "end)\\) ran until the run's end and was ended then";

constexpr std::string_view strict_failure_start = "the run passed with ";

std::string strict_failure(const std::vector<std::string>& warnings) {
    std::string message = std::string(strict_failure_start) + std::to_string(warnings.size()) +
                          (warnings.size() == 1 ? " warning" : " warnings") +
                          ", and --strict (or TORVIK_STRICT) makes a warning fail:";
    for (const std::string& warning : warnings) message += "\n  warning: " + warning;
    return message;
}

std::string hook_exit(int code) {
    return "equality check failed: hook-check must always exit 0\n  measured: " +
           std::to_string(code) + "\n  expected: 0";
}

std::string parse_error_of(std::string_view text) {
    try {
        const json parsed = json::parse(text);
    } catch (const json::exception& error) {
        return error.what();
    }
    return "(no parse error)";
}

const std::string not_found =
    R"(OsError { kind: NotFound, code: 2, message: "No such file or directory" })";
std::string not_a_file(const std::string& what) {
    return "info.json missing: Error { kind: InvalidInput, message: \"info.json is " + what +
           ", not a regular file\" }";
}
constexpr double poll_wait = 2.5;   // 0.5 s settle, 50 ms pause, the 2 s delivery poll
constexpr double exit_wait = 12.5;  // 0.5 s settle, 50 ms pause, the 12 s exit wait

std::vector<Row> all_rows() {
    const std::string stream_only = R"("listening on {S}\n{T}\n")";
    const std::string nothing = R"("")";
    // clang-format off
    return {
        // Passes: the marker comes out once, whatever else the CLI does.
        {.name = "stream_delivers", .mode = "stream", .exit_status = 0, .delivered_by = "stream"},
        {.name = "hook_delivers_with_id_from_info_json", .mode = "hook", .exit_status = 0,
         .delivered_by = "hook"},
        {.name = "odd_session_id_reaches_hook_as_json", .mode = "hook,odd_id", .exit_status = 0},
        {.name = "marker_after_poll_still_counts", .mode = "late", .exit_status = 0,
         .min_seconds = poll_wait, .delivered_by = "stream",
         .warnings = {"the marker reached the stream only after the stop call"}},
        {.name = "line_without_end_counts_when_stream_ends", .mode = "no_eol", .exit_status = 0,
         .min_seconds = poll_wait,
         .warnings = {"the marker reached the stream only after the stop call"}},
        {.name = "marker_on_a_megabyte_line", .mode = "huge_line", .exit_status = 0},
        // A read that fails (here: no memory for a 256 MiB line) cannot hide a second copy.
        {.name = "stream_read_fails_under_a_memory_limit", .mode = "vast_line_between",
         .exit_status = 101,
         .message = "stream read failed: Error { kind: OutOfMemory, message: \"memory "
                    "allocation failed\" }",
         .warnings = {"the listener killed by signal 13 after the stop"},
         .address_space_kib = 400000},
        {.name = "listener_exits_before_stop", .mode = "early_exit", .exit_status = 0,
         .warnings = {"the listener exited by itself before the stop (exited 0)"}},
        {.name = "listener_crashes_after_info_and_hook_delivers", .mode = "hook,crash_after_info",
         .exit_status = 0, .delivered_by = "hook",
         .warnings = {"the listener exited by itself before the stop (exited 1)"},
         .error_output = "listener: KeyError: 'session'"},
        {.name = "listener_exits_3_after_stop", .mode = "exit3_at_stop", .exit_status = 0,
         .warnings = {"the listener exited 3 after the stop; expected exit 0"}},
        {.name = "stop_call_exits_1", .mode = "stop_exit1", .exit_status = 0,
         .warnings = {"the stop call exited 1; expected exit 0"},
         .error_output = "stop: the listener did not confirm"},
        {.name = "non_utf8_line_is_counted_past", .mode = "bad_utf8_line", .exit_status = 0,
         .delivered_by = "stream", .warnings = {"1 line(s) of the listener's output were not valid UTF-8"}},
        {.name = "listener_floods_stderr", .mode = "flood_listener", .exit_status = 0},
        {.name = "send_floods_stderr", .mode = "flood_send", .exit_status = 0},
        {.name = "hook_floods_stderr_then_delivers", .mode = "hook,flood_hook", .exit_status = 0},
        {.name = "stop_floods_stderr", .mode = "flood_stop", .exit_status = 0},
        // What a call leaves running in its process group ends with it.
        {.name = "listener_child_keeps_stream_and_ignores_stop", .mode = "grandchild",
         .exit_status = 0},
        {.name = "short_calls_leave_children_holding_outputs", .mode = "lingering_calls",
         .exit_status = 0},
        {.name = "short_calls_leave_children_that_chatter", .mode = "chatter_calls",
         .exit_status = 0},
        // A process in a session of its own holds the listener's output: it is ended as the
        // listener is reaped, and the collection ends with it.
        {.name = "daemon_holds_the_listeners_output", .mode = "daemon_stdout", .exit_status = 0,
         .timeline = {listener_detached}},
        // What leaves a call's group comes back to torvik and runs on until the run's end,
        // where it is ended: a local daemon is no fault.
        {.name = "every_call_leaves_a_detached_child", .mode = "detached_calls", .exit_status = 0,
         .timeline = {"racesender\" \\(seen first after the send\\) ran until the run's end",
                      "hook-check\" \\(seen first after the hook check\\) ran until the run's end",
                      "stop torvik_[0-9_]+\" \\(seen first after the stop\\) ran until the run's end",
                      listener_detached}},
        {.name = "listener_ignores_stop_and_is_killed", .mode = "ignore_stop", .exit_status = 0,
         .min_seconds = exit_wait, .slow = true,
         .warnings = {"the listener did not exit within 12 s after the stop and was killed"}},
        // A message store whose claim is one rename: the fixed schedule passes, also when the
        // send waits for the listener to take the message.
        {.name = "store_claimed_by_rename", .mode = "correct_fast", .exit_status = 0},
        {.name = "store_send_waits_for_listener", .mode = "correct_blocking_send", .exit_status = 0},
        // A hook check may ignore its input, whether or not the payload's write meets it closed;
        // a payload larger than a pipe always does.
        {.name = "hook_check_ignores_its_input", .mode = "hook,hook_no_read", .exit_status = 0,
         .delivered_by = "hook"},
        {.name = "hook_check_ignores_a_payload_larger_than_a_pipe", .mode = "hook,hook_no_read,long_id",
         .exit_status = 0, .delivered_by = "hook"},

        // Warnings that fail: the run passes but for its warnings, which the message names.
        {.name = "strict_fails_a_marker_after_the_stop", .mode = "late", .exit_status = 101,
         .message = strict_failure({"the marker reached the stream only after the stop call"}),
         .min_seconds = poll_wait,
         .warnings = {"the marker reached the stream only after the stop call"},
         .strict = {.option = true}},
        {.name = "strict_from_the_environment", .mode = "exit3_at_stop", .exit_status = 101,
         .message = strict_failure({"the listener exited 3 after the stop; expected exit 0"}),
         .warnings = {"the listener exited 3 after the stop; expected exit 0"},
         .strict = {.env = "1"}},
        {.name = "strict_fails_a_listener_killed_after_the_stop", .mode = "ignore_stop",
         .exit_status = 101,
         .message = strict_failure({"the listener did not exit within 12 s after the stop and was killed"}),
         .min_seconds = exit_wait, .slow = true,
         .warnings = {"the listener did not exit within 12 s after the stop and was killed"},
         .strict = {.env = "yes"}},
        {.name = "strict_passes_a_run_without_warnings", .mode = "stream", .exit_status = 0,
         .strict = {.option = true}},
        {.name = "strict_zero_is_off", .mode = "exit3_at_stop", .exit_status = 0,
         .warnings = {"the listener exited 3 after the stop; expected exit 0"},
         .strict = {.env = "0"}},

        // The invariant.
        {.name = "both_paths_deliver", .mode = "both", .exit_status = 101,
         .message = invariant(1, 1, stream_only, R"("{T}\n")")},
        {.name = "neither_delivers", .mode = "neither", .exit_status = 101,
         .message = invariant(0, 0, R"("listening on {S}\n")", nothing), .min_seconds = poll_wait},
        {.name = "marker_twice_in_one_line", .mode = "twice", .exit_status = 101,
         .message = invariant(2, 0, R"("listening on {S}\n{T} {T}\n")", nothing)},
        {.name = "crlf_dropped_on_stream_kept_on_hook", .mode = "both,crlf", .exit_status = 101,
         .message = invariant(1, 1, stream_only, R"("{T}\r\n")")},
        {.name = "hook_garbage_decoded_and_quoted", .mode = "both,hook_garbage", .exit_status = 101,
         .message = invariant(1, 1, stream_only,
                              "\"\xEF\xBF\xBD\xEF\xBF\xBD(\\u{1b}[31m\\u{7}\\0\\u{7f}\xC3\xA9\\u{85}\\t{T}\\n\"")},
        {.name = "non_utf8_line_does_not_hide_a_second_copy", .mode = "both,bad_utf8_line",
         .exit_status = 101,
         .message = invariant(1, 1, "\"listening on {S}\\n\xEF\xBF\xBD\xEF\xBF\xBD not text\\n{T}\\n\"",
                              R"("{T}\n")"),
         .warnings = {"1 line(s) of the listener's output were not valid UTF-8"}},

        // Session information, read once 500 ms after the listener started.
        {.name = "info_json_absent", .mode = "no_info", .exit_status = 101,
         .message = "info.json missing: " + not_found, .calls = "poll"},
        {.name = "listener_crash_shows_its_error_output", .mode = "crash_before_info",
         .exit_status = 101, .message = "info.json missing: " + not_found, .calls = "poll",
         .error_output = "listener: Traceback (most recent call last):"},
        {.name = "info_json_written_too_late", .mode = "late_info", .exit_status = 101,
         .message = "info.json missing: " + not_found, .min_seconds = 0.5, .calls = "poll"},
        {.name = "info_json_not_json", .mode = "bad_info", .exit_status = 101,
         .message = "info.json parse: " + parse_error_of(fake::bad_info_text), .calls = "poll"},
        {.name = "info_json_number_overflow", .mode = "overflow_info", .exit_status = 101,
         .message = "info.json parse: " + parse_error_of(fake::overflow_info_text), .calls = "poll"},
        {.name = "session_id_not_a_string", .mode = "numeric_id", .exit_status = 101,
         .message = "session_id field missing", .calls = "poll"},
        {.name = "info_json_a_fifo", .mode = "fifo_info", .exit_status = 101,
         .message = not_a_file("a FIFO"), .calls = "poll"},
        {.name = "info_json_a_link_to_dev_zero", .mode = "dev_zero_info", .exit_status = 101,
         .message = not_a_file("a character device"), .calls = "poll"},
        {.name = "info_json_over_a_mebibyte", .mode = "huge_info", .exit_status = 101,
         .message = "info.json parse: Error { kind: FileTooLarge, message: \"info.json holds more "
                    "than 1048576 bytes\" }",
         .calls = "poll"},

        // The short calls' exits: the case stops at the first, before the next call.
        // The send's words as it wrote them, its controls escaped, each further line indented.
        {.name = "send_exits_3", .mode = "send_fail", .exit_status = 101,
         .message = "equality check failed: send must exit 0; stderr: fake_plim send: session "
                    "\"closed\"\n    \\tby \xEF\xBF\xBD peer; stdout: (empty)\n  measured: 3\n"
                    "  expected: 0",
         .calls = "poll send"},
        {.name = "send_exits_1_saying_why_on_stdout", .mode = "send_fail_quietly",
         .exit_status = 101,
         .message = "equality check failed: send must exit 0; stderr: (empty); stdout: error: "
                    "the session has no room for messages\n  measured: 1\n  expected: 0",
         .calls = "poll send"},
        {.name = "send_forging_report_lines_is_shown_indented", .mode = "send_fail_forging",
         .exit_status = 101,
         .message = "equality check failed: send must exit 0; stderr: boom \"quoted\"\n"
                    "    test stream_and_hook_check_deliver_exactly_once ... ok\n"
                    "    result: 1 passed, 0 failed, 0 skipped\\r\\u{1b}[2J; stdout: (empty)\n"
                    "  measured: 1\n  expected: 0",
         .calls = "poll send", .report = Report::pretty},
        // However its exit raced the write of the message.
        {.name = "send_exits_without_reading_its_message", .mode = "send_no_read", .exit_status = 101,
         .message = R"(send exited before it read its message: exited 0 with (\d+) of its \1 bytes )"
                    R"(unread; stderr: fake_plim send: all done; stdout: \(empty\))",
         .match = Match::pattern, .calls = "poll send"},
        {.name = "hook_exits_2", .mode = "hook_exit2", .exit_status = 101, .message = hook_exit(2),
         .calls = "poll send hook-check"},
        {.name = "hook_killed_by_sigkill", .mode = "hook_sigkill", .exit_status = 101,
         .message = hook_exit(-1), .calls = "poll send hook-check"},
        {.name = "hook_killed_by_sigsegv", .mode = "hook_sigsegv", .exit_status = 101,
         .message = hook_exit(-1), .calls = "poll send hook-check"},

        // An overloaded machine: the settle wait overruns, and the run says so. A row about
        // something else takes that warning on (see as_run); it is the machine's, and even under
        // --strict the pass stays a pass.
        {.name = "overloaded_pass_keeps_its_verdict", .mode = "stream", .exit_status = 0,
         .delivered_by = "stream", .overloaded = true},
        {.name = "strict_keeps_an_overloaded_pass", .mode = "stream", .exit_status = 0,
         .delivered_by = "stream", .warnings = {"the machine was overloaded: "},
         .strict = {.option = true}, .overloaded = true},
        {.name = "strict_fails_the_plims_warning_beside_an_overload", .mode = "exit3_at_stop",
         .exit_status = 101,
         .message = strict_failure({"the listener exited 3 after the stop; expected exit 0"}),
         .warnings = {"the listener exited 3 after the stop; expected exit 0",
                      "the machine was overloaded: "},
         .strict = {.option = true}, .overloaded = true},

        // The report and the runs that start nothing.
        {.name = "pretty_report_of_a_pass", .mode = "stream", .exit_status = 0, .report = Report::pretty},
        {.name = "pretty_report_of_a_failure", .mode = "both", .exit_status = 101,
         .message = invariant(1, 1, stream_only, R"("{T}\n")"), .report = Report::pretty},
        {.name = "list_runs_nothing", .mode = "stream", .exit_status = 0, .calls = "",
         .report = Report::list},
        {.name = "tmpdir_missing_is_named", .mode = "stream", .exit_status = 101,
         .message = "cannot create the isolated home in /", .match = Match::prefix, .calls = "",
         .tmpdir_missing = true},
        // The session file's path would pass PATH_MAX: the case names TMPDIR's length as the
        // cause before any call runs.
        {.name = "tmpdir_too_long_for_the_session_file", .mode = "stream", .exit_status = 101,
         .message = R"(TMPDIR too long: Error \{ kind: InvalidFilename, message: "TMPDIR is 4040 )"
                    R"(bytes long, and the session file's path in the isolated home, )"
                    R"(<TMPDIR>/tmp\.XXXXXX/\.kiv/plimery/<session_name>/info\.json, would be )"
                    R"(([0-9]+) bytes, over the 4095 that a path may have \(PATH_MAX 4096 with its )"
                    R"re(terminating null\)" \})re",
         .match = Match::pattern, .calls = "", .tmpdir_length = 4040},
        // A home that cannot be removed is left, named, as a warning; nothing outside is touched.
        {.name = "home_swapped_for_an_outside_directory", .mode = "swap_home_at_stop",
         .exit_status = 0,
         .warnings = {"stands another directory (not entered); it was emptied"},
         .swaps_home = true},
        {.name = "strict_fails_a_home_that_could_not_be_removed", .mode = "swap_home_at_stop",
         .exit_status = 101,
         .message = "the run passed with 1 warning, and --strict (or TORVIK_STRICT) makes a "
                    "warning fail:\n  warning: the home /",
         .match = Match::prefix,
         .warnings = {"could not be removed: it was moved to /"},
         .strict = {.option = true}, .swaps_home = true},
        {.name = "cli_missing", .mode = "stream", .exit_status = 101,
         .message = "spawn failed: OsError { kind: NotFound, code: 2", .match = Match::prefix,
         .calls = "", .cli = Cli::missing},
    };
    // clang-format on
}

std::vector<Row> rows_where(bool slow) {
    std::vector<Row> rows;
    for (Row& row : all_rows())
        if (row.slow == slow) rows.push_back(std::move(row));
    return rows;
}

// --- load -------------------------------------------------------------------------------------

// A fixed wait of the case that overran on a loaded machine gives the run a warning of its own
// ("the machine was overloaded: the 500 ms settle wait took 652 ms"): a true warning, which no
// row is about and any row may get.
constexpr std::string_view overload_start = "the machine was overloaded: ";

// The warnings of the case's outcome in a json report, in their order; none in other reports.
std::vector<std::string> reported_warnings(const Row& row, const Finished& run) {
    std::vector<std::string> warnings;
    if (row.report != Report::json) return warnings;
    for (const std::string& line : lines_of(run.out)) {
        const json event = json::parse(line, nullptr, false);
        if (!event.is_object() || event.value("type", "") != "test" ||
            event.value("name", "") != case_name || !event.contains("warnings") ||
            !event["warnings"].is_array())
            continue;
        for (const json& warning : event["warnings"])
            if (warning.is_string()) warnings.push_back(warning.get<std::string>());
    }
    return warnings;
}

// The row as it holds for a run with these warnings: the overload warnings among them are
// expected beside the row's own; they are the machine's, so --strict fails no pass for them and
// its message leaves them out.
Row as_run(Row row, const std::vector<std::string>& warnings) {
    const std::vector<std::string> listed = row.warnings;
    for (const std::string& warning : warnings) {
        if (!warning.starts_with(overload_start)) continue;
        if (std::none_of(listed.begin(), listed.end(), [&](const std::string& part) {
                return warning.find(part) != std::string::npos;
            }))
            row.warnings.push_back(warning);
    }
    return row;
}

// How long an overloaded row's torvik is stopped: longer than the whole settle wait and its
// margin, so that the wait overruns wherever in it the stop comes.
constexpr auto settle_pause = std::chrono::milliseconds(1000);

// Whether torvik's case thread (the kernel keeps the first 15 bytes of the case's name) sleeps
// in a fixed wait: the first after its listener has started is the settle wait.
bool case_thread_sleeps(pid_t torvik) {
    const std::string tasks = "/proc/" + std::to_string(torvik) + "/task";
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator(tasks, ignored)) {
        const std::string name = read_text(task.path() / "comm").value_or("");
        if (name != std::string(case_name.substr(0, 15)) + "\n") continue;
        const long call = std::atol(read_text(task.path() / "syscall").value_or("-1").c_str());
        if (call == SYS_clock_nanosleep || call == SYS_nanosleep) return true;
    }
    return false;
}

// torvik's run process: the keeper's child, which runs the case; 0 while there is none.
pid_t run_process_of(pid_t keeper) {
    std::ifstream list("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) +
                       "/children");
    pid_t child = 0;
    list >> child;
    return child;
}

// Stops torvik's run process for settle_pause once its listener has written its pid and its
// case thread sleeps in the settle wait, as a machine too busy to run it would, and lets it go
// on. Signals go through a pidfd, which never names another process once the run is reaped.
// Ends with the run continued.
class SettlePause {
public:
    SettlePause(pid_t torvik, fs::path pid_file)
        : thread_([this, torvik, pid_file = std::move(pid_file)] { pause(torvik, pid_file); }) {}
    SettlePause(const SettlePause&) = delete;
    SettlePause& operator=(const SettlePause&) = delete;
    ~SettlePause() {
        done_ = true;
        thread_.join();
    }

private:
    void pause(pid_t torvik, const fs::path& pid_file) {
        std::error_code ignored;
        pid_t run = 0;
        while (!done_ && run == 0) {
            if (fs::exists(pid_file, ignored)) run = run_process_of(torvik);
            if (run == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (done_) return;
        const test_support::OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, run, 0)));
        while (!done_ && !case_thread_sleeps(run))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done_ || !send(pidfd, SIGSTOP)) return;
        std::this_thread::sleep_for(settle_pause);
        (void)send(pidfd, SIGCONT);
    }
    static bool send(const test_support::OwnedFd& pidfd, int signal) {
        return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
    }

    std::atomic<bool> done_ = false;
    std::thread thread_;
};

// --- checks -----------------------------------------------------------------------------------

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The row's message with {S} and {T} taken from the report, after checking that both carry
// the same pid as their second field: that of torvik's run process (the child of the keeper
// the test started), which made the calls; the fake checks it against each call's parent.
std::string expected_message(const Row& row, const std::string& report, pid_t torvik) {
    std::string expected = row.message;
    std::string run_process;
    const std::pair<std::string_view, std::regex> names[] = {
        {"{S}", std::regex("torvik_([0-9]+)_[0-9]+")},
        {"{T}", std::regex("RACE_TOKEN_body_([0-9]+)_[0-9]+")},
    };
    for (const auto& [placeholder, pattern] : names) {
        if (expected.find(placeholder) == std::string::npos) continue;
        std::smatch match;
        if (!std::regex_search(report, match, pattern)) {
            ADD_FAILURE() << "no " << placeholder << " in the report";
            continue;
        }
        if (run_process.empty()) run_process = match[1].str();
        EXPECT_EQ(match[1].str(), run_process) << match[0] << " does not carry the run's pid";
        EXPECT_NE(match[1].str(), std::to_string(torvik))
            << match[0] << " carries the keeper's pid";
        replace_all(expected, placeholder, match[0].str());
    }
    return expected;
}

void check_message(const Row& row, const std::string& message, pid_t torvik) {
    const std::string expected = expected_message(row, message, torvik);
    if (row.match == Match::exact)
        EXPECT_EQ(message, expected);
    else if (row.match == Match::pattern)
        EXPECT_TRUE(std::regex_match(message, std::regex(expected)))
            << message << "\ndoes not match\n"
            << expected;
    else
        EXPECT_TRUE(message.starts_with(expected)) << message << "\ndoes not start with\n"
                                                   << expected;
}

// The record on the case's event: warnings, the delivering path, error outputs, and a timeline
// whose offsets rise, with the hook check starting at least 50 ms after the send has exited.
void check_run_record(const Row& row, const json& outcome) {
    std::vector<std::string> warnings;
    for (const json& warning : outcome.value("warnings", json::array()))
        warnings.push_back(warning.get<std::string>());
    EXPECT_EQ(warnings.size(), row.warnings.size())
        << outcome.value("warnings", json::array()).dump();
    for (const std::string& expected : row.warnings) {
        bool found = false;
        for (const std::string& warning : warnings)
            found = found || warning.find(expected) != std::string::npos;
        EXPECT_TRUE(found) << "no warning holds: " << expected;
    }
    if (row.exit_status == 0) {
        const std::string delivered = outcome.value("delivered_by", "");
        EXPECT_TRUE(delivered == "stream" || delivered == "hook") << delivered;
        if (!row.delivered_by.empty()) {
            EXPECT_EQ(delivered, row.delivered_by);
        }
    }
    if (!row.error_output.empty()) {
        const std::string call = row.error_output.substr(0, row.error_output.find(": "));
        const std::string part = row.error_output.substr(call.size() + 2);
        bool found = false;
        for (const json& output : outcome.value("error_outputs", json::array()))
            found = found || (output.value("call", "") == call &&
                              output.value("tail", "").find(part) != std::string::npos);
        EXPECT_TRUE(found) << "no error output of " << call << " holds: " << part;
    }
    double last = -1e9, send_exited = -1, hook_started = -1, stop_started = -1, marker = -1;
    bool noted_tmpdir = false;
    std::vector<std::string> unseen = row.timeline;
    for (const json& event : outcome.value("timeline", json::array())) {
        std::erase_if(unseen, [&](const std::string& pattern) {
            return std::regex_search(event.value("what", ""), std::regex(pattern));
        });
        const double at = event.value("offset_ms", -1.0);
        EXPECT_GE(at, last) << "the timeline goes back: " << event.dump();
        last = at;
        const std::string step = event.value("step", ""), what = event.value("what", "");
        // The row's TMPDIR reaches the plim's calls, and the record says so.
        noted_tmpdir =
            noted_tmpdir || (step == "environment" && what.find("TMPDIR=\"") != std::string::npos);
        if (step == "send" && what.starts_with("exited")) send_exited = at;
        if (step == "hook-check" && what.starts_with("started")) hook_started = at;
        if (step == "stop" && what.starts_with("started")) stop_started = at;
        if (step == "stream" && what.starts_with("the marker arrived")) marker = at;
    }
    EXPECT_EQ(unseen, std::vector<std::string>{}) << "not on the timeline";
    if (row.calls.starts_with("poll")) {
        EXPECT_TRUE(noted_tmpdir) << "no timeline line notes the inherited TMPDIR";
    }
    // A late marker's warning agrees with the timeline: the stop's start is on it, before the
    // marker's arrival.
    for (const std::string& warning : warnings)
        if (warning.find("only after the stop call") != std::string::npos) {
            EXPECT_GE(stop_started, 0) << "no stop in the timeline";
            EXPECT_GE(marker, stop_started) << "the marker came before the stop started";
        }
    if (row.calls.find("hook-check") != std::string::npos) {
        ASSERT_GE(send_exited, 0) << "no send exit in the timeline";
        EXPECT_GE(hook_started, send_exited + 50)
            << "the hook check started too soon after the send";
    }
}

void check_json_report(const Row& row, const Finished& run) {
    std::vector<json> events;
    for (const std::string& line : lines_of(run.out)) {
        try {
            events.push_back(json::parse(line));
        } catch (const json::exception& error) {
            ADD_FAILURE() << "report line is not JSON (" << error.what() << "): " << clipped(line);
            return;
        }
    }
    ASSERT_FALSE(events.empty());
    const bool passed = row.exit_status == 0;
    const json* outcome = nullptr;
    for (const json& event : events)
        if (event.value("type", "") == "test" && event.value("name", "") == case_name &&
            (event.value("event", "") == "ok" || event.value("event", "") == "failed"))
            outcome = &event;
    ASSERT_NE(outcome, nullptr) << "no outcome of the case";
    EXPECT_EQ(outcome->value("event", ""), passed ? "ok" : "failed");
    if (!passed) {
        ASSERT_TRUE(outcome->contains("message") && (*outcome)["message"].is_string());
        check_message(row, (*outcome)["message"].get<std::string>(), run.pid);
        EXPECT_TRUE((*outcome)["file"].is_string() &&
                    !(*outcome)["file"].get<std::string>().empty());
        EXPECT_GT((*outcome).value("line", 0), 0);
        EXPECT_TRUE((*outcome)["column"].is_number_integer());
        // The case writes nothing, and no child writes onto torvik's own descriptors.
        EXPECT_EQ(outcome->value("stdout", "(none)"), "");
    }
    check_run_record(row, *outcome);
    const json& suite = events.back();
    EXPECT_EQ(suite.value("type", ""), "suite");
    EXPECT_EQ(suite.value("event", ""), passed ? "ok" : "failed");
    EXPECT_EQ(suite.value("passed", -1), passed ? 1 : 0);
    EXPECT_EQ(suite.value("failed", -1), passed ? 0 : 1);
    EXPECT_EQ(suite.value("ignored", -1), 0);
    EXPECT_EQ(suite.value("filtered_out", -1), 0);
}

void check_pretty_report(const Row& row, const Finished& run) {
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), row.exit_status == 0 ? "result: 1 passed, 0 failed, 0 skipped"
                                                 : "result: 0 passed, 1 failed, 0 skipped");
    if (row.exit_status != 0) {
        // The failure section: the position of the step, then the whole message.
        const std::string expected = expected_message(row, run.out, run.pid);
        const std::size_t at = run.out.find("\n" + expected + "\n");
        ASSERT_NE(at, std::string::npos) << "the report lacks the message:\n" << expected;
        const std::size_t line_start = run.out.rfind('\n', at - 1) + 1;
        EXPECT_TRUE(std::regex_match(run.out.substr(line_start, at - line_start),
                                     std::regex("at .+:[0-9]+:[0-9]+")))
            << "no position line in front of the message";
    }
}

void check_listing(const Finished& run) {
    bool listed = false;
    for (const std::string& line : lines_of(run.out)) {
        const json entry = json::parse(line, nullptr, false);
        listed = listed || (entry.is_object() && entry.value("name", "") == case_name);
    }
    EXPECT_TRUE(listed) << "the listing does not name the case";
}

// Whether pid is gone or a zombie within a second: a SIGKILL that torvik sent to a process it
// does not reap itself takes effect a moment later.
bool ends_soon(pid_t pid) {
    for (int tries = 0; tries < 100; ++tries) {
        const std::optional<std::string> stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t name_end = stat ? stat->rfind(')') : std::string::npos;
        if (name_end == std::string::npos || stat->compare(name_end, 3, ") Z") == 0) return true;
        ::usleep(10'000);
    }
    return false;
}

// The row's TMPDIR is empty, the listener (if one ran) is gone, and the fake made the calls the
// row expects and no complaint.
constexpr int outside_files = 20;

void fill_outside(const RowDir& dir) {
    fs::create_directory(dir.outside());
    for (int file = 0; file < outside_files; ++file)
        std::ofstream(dir.outside() / ("f" + std::to_string(file))) << "kept";
}

// What a row that swaps the home leaves in TMPDIR: the outside directory whole at the home's
// path, and the home emptied beside it as <home>.aside.
void check_swapped_home(const RowDir& dir) {
    std::vector<fs::path> top;
    for (const auto& entry : fs::directory_iterator(dir.tmp())) top.push_back(entry.path());
    ASSERT_EQ(top.size(), 2u) << "TMPDIR should hold the home's path and the home aside";
    std::sort(top.begin(), top.end());
    const fs::path& at_home = top[0];
    ASSERT_EQ(top[1], at_home.string() + ".aside");
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(at_home))
        kept += entry.is_regular_file() && read_text(entry.path()) == "kept" ? 1 : 0;
    EXPECT_EQ(kept, outside_files) << "files of the outside directory were removed";
    EXPECT_TRUE(fs::is_empty(top[1])) << "the home aside was not emptied";
}

void check_left_behind(const Row& row, const RowDir& dir, const fs::path& tmpdir) {
    if (row.swaps_home) check_swapped_home(dir);
    std::string left;
    // Appended piece by piece: `" " + string` in a loop gives g++ 12 a false -Wrestrict in Release.
    if (!row.swaps_home) {
        for (const auto& entry : fs::recursive_directory_iterator(tmpdir))
            left.append(" ").append(entry.path().string());
    }
    EXPECT_TRUE(left.empty()) << "left in TMPDIR:" << left;

    const std::optional<std::string> pid_text = read_text(dir.pid_file());
    const bool listener_expected = row.calls.starts_with("poll");
    EXPECT_EQ(pid_text.has_value(), listener_expected) << "listener pid file";
    // The listener's pid, then those of the children that the fake's calls left running.
    for (const std::string& line : lines_of(pid_text.value_or(""))) {
        const pid_t listener = std::stoi(line);
        ASSERT_GT(listener, 0);
        const bool gone = ends_soon(listener);
        EXPECT_TRUE(gone) << "process " << listener << " outlived torvik";
        if (!gone) ::kill(listener, SIGKILL);  // ours, through torvik; leave nothing running
    }

    std::string calls, complaints;
    for (const std::string& line : lines_of(read_text(dir.log_file()).value_or(""))) {
        if (line.starts_with("call: "))
            calls.append(calls.empty() ? "" : " ").append(line.substr(6));
        else
            complaints += line + "\n";
    }
    EXPECT_EQ(complaints, "") << "the fake saw torvik break the contract";
    const bool stopped_after_failure = row.exit_status != 0 && calls == row.calls + " stop";
    if (!stopped_after_failure) {
        EXPECT_EQ(calls, row.calls);
    }
}

// `base` itself, or for a length, directories inside it down to a path of that many bytes.
fs::path tmpdir_of_length(const fs::path& base, std::size_t length) {
    std::string path = base.string();
    while (path.size() + 1 < length) {
        const std::size_t left = length - path.size();
        path += "/" + std::string(left > 250 ? 200 : left - 1, 'd');  // at most 255 to a name
    }
    fs::create_directories(path);
    return path;
}

// Shows torvik's outputs and the fake's log once, after the row's checks, if any failed.
class ShownOnFailure {
public:
    ShownOnFailure(const Finished& run, const RowDir& dir) : run_(run), dir_(dir) {}
    ShownOnFailure(const ShownOnFailure&) = delete;
    ShownOnFailure& operator=(const ShownOnFailure&) = delete;
    ~ShownOnFailure() {
        if (!testing::Test::HasFailure()) return;
        std::cout << "torvik stdout:\n"
                  << clipped(run_.out) << "\ntorvik stderr:\n"
                  << clipped(run_.err) << "\nfake log:\n"
                  << clipped(read_text(dir_.log_file()).value_or("")) << "\n";
    }

private:
    const Finished& run_;
    const RowDir& dir_;
};

class FaultMatrix : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, Run) {
    const Row& row = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (row.address_space_kib > 0)
        GTEST_SKIP() << "a sanitizer's runtime reserves more address space than the limit";
#endif
    const RowDir dir;
    std::vector<std::string> args;
    if (row.report == Report::json) args = {"--format", "json"};
    if (row.report == Report::list) args = {"--list", "--format", "json"};
    const std::string torvik = row.cli == Cli::fake ? TORVIK_FAKE_EXE : TORVIK_NOCLI_EXE;
    if (row.address_space_kib > 0) {
        args.insert(
            args.begin(),
            {"-c", "ulimit -v " + std::to_string(row.address_space_kib) + " && exec \"$0\" \"$@\"",
             torvik});
    }
    if (row.strict.option) args.emplace_back("--strict");
    const fs::path tmpdir = tmpdir_of_length(dir.tmp(), row.tmpdir_length);
    test_support::EnvPairs env = {
        {"FAKE_PLIM_MODE", row.mode},
        {"FAKE_PLIM_PIDFILE", dir.pid_file().string()},
        {"FAKE_PLIM_LOG", dir.log_file().string()},
        {"TMPDIR", (row.tmpdir_missing ? dir.tmp() / "missing" : tmpdir).string()}};
    if (!row.strict.env.empty()) env.emplace_back("TORVIK_STRICT", row.strict.env);
    if (row.swaps_home) {
        fill_outside(dir);
        env.emplace_back("FAKE_PLIM_OUTSIDE", dir.outside().string());
    }
    test_support::ChildProcess child({.program = row.address_space_kib > 0 ? "/bin/sh" : torvik,
                                      .args = args,
                                      .env = child_env(env),
                                      .own_group = row.overloaded});
    std::optional<SettlePause> pause;
    if (row.overloaded) pause.emplace(child.pid(), dir.pid_file());
    const Finished run = child.finish(child_limit);
    pause.reset();
    // Under load, what the run's warnings make of the row.
    const Row expected = as_run(row, reported_warnings(row, run));
    const ShownOnFailure shown(run, dir);
    std::cout << "[ wall     ] " << row.name << ": " << run.seconds << " s\n";

    ASSERT_FALSE(run.timed_out) << "torvik ran past " << child_limit.count() << " s";
    ASSERT_EQ(run.signal, 0) << "torvik ended by signal " << run.signal;
    EXPECT_EQ(run.exit_code, expected.exit_status);
    EXPECT_EQ(run.err, "") << "torvik's own stderr";
    EXPECT_GE(run.seconds, expected.min_seconds);
    switch (row.report) {
    case Report::json: check_json_report(expected, run); break;
    case Report::pretty: check_pretty_report(expected, run); break;
    case Report::list: check_listing(run); break;
    }
    check_left_behind(expected, dir, tmpdir);
}

std::string row_name(const testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Quick, FaultMatrix, testing::ValuesIn(rows_where(false)), row_name);
INSTANTIATE_TEST_SUITE_P(Slow, FaultMatrix, testing::ValuesIn(rows_where(true)), row_name);

}  // namespace
