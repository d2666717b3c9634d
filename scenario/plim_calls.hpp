// The plim calls of the case, inside the isolated home: cli_command builds any of them,
// spawn_cli hands back a running child with its output and error piped, run_hook_check runs
// the hook check to its exit. All set HOME, USERPROFILE and KIV_HOME on top of the inherited
// environment; spawn_cli and run_hook_check fail the case when the program cannot start.
// run_hook_check blocks until the child has exited. Case's thread.
#pragma once

#include "process/child.hpp"
#include "process/output_tail.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The one way to build a plim call: cli_exe_path() with args and the home variables; every
// stream inherited until the caller says otherwise.
Command cli_command(const std::filesystem::path& home, std::vector<std::string> args);

// Fails the case, before any call runs, when the session file's path in this home
// (session_file_path) would be longer than a path may be (PATH_MAX, with its terminating null):
// the home lies directly in TMPDIR, and a TMPDIR that long is the cause, which the message names
// with the lengths.
void check_session_path_fits(const std::filesystem::path& home, const std::string& session_name);

// How a call is started: Child::spawn, or under the hold-point filter in an explored run
// (CallHolds::starter). Empty: Child::spawn.
using CallStarter = std::function<Result<Child>(const Command& command)>;

// Starts cli_exe_path() with args: the home variables, then extra_env in order (a later
// setting of a name wins); input inherited, output and error piped. Returns once started;
// fails the case with "spawn failed: <error>" if it cannot start.
Child spawn_cli(const std::filesystem::path& home, const std::vector<std::string>& args,
                const EnvPairs& extra_env, const CallStarter& start = {});

struct HookCheckOutcome {
    std::string stdout_text;  // decoded from UTF-8, each ill-formed sequence as U+FFFD
    std::int32_t exit_code;   // -1 when a signal ended the hook check
    // For the run record only; the case judges nothing of these.
    OutputTail stderr_tail{};
    std::optional<int> signal{};  // the signal that ended the hook check
    pid_t pid = -1;
    // When the write of the payload met an input that the hook check had closed before it
    // took the whole payload; a hook check may ignore its input.
    std::optional<std::chrono::steady_clock::time_point> input_closed{};
};

// {"session_id":"<session>"} with no whitespace and no line end. The session is escaped as
// a JSON string (\" \\ \b \f \n \r \t, \u00XX for other controls), so an ordinary session
// gives exactly 17 more bytes than it has.
std::string hook_check_payload(std::string_view session);

// Runs "hook-check" with PLIM_SESSION_ID=session after the home variables, writes the payload
// to its input, closes it, drains output and error together, waits, and returns its output
// and exit code, with the tail of its error output. Judges nothing: an input closed before the
// whole payload was written is no failure either. Fails the case only when it cannot start,
// the write fails otherwise, a read fails or the wait does.
HookCheckOutcome run_hook_check(const std::filesystem::path& home, std::string_view session);
// The same, started by `start`, telling `started` about the hook check once it runs (for a
// schedule that paces it).
HookCheckOutcome run_hook_check(const std::filesystem::path& home, std::string_view session,
                                const std::function<void(const Child&)>& started,
                                const CallStarter& start = {});

}  // namespace torvik
