/*
 * Builds every plim call on one base command, cli_command, and runs two kinds of them. spawn_cli
 * and run_hook_check add their own variables and pipes to that base, start it through the given
 * starter or Child::spawn, and turn a failed start into a failed case. spawn_cli then hands the
 * child over, while run_hook_check feeds it, drains it and reaps it before returning. Nothing is
 * kept between calls.
 */
#include "scenario/plim_calls.hpp"

#include "base/utf8.hpp"
#include "contract/failure.hpp"
#include "fixture/cli_contract.hpp"
#include "fixture/cli_path.hpp"
#include "fixture/json_string.hpp"
#include "fixture/session_file.hpp"

#include <limits.h>

namespace torvik {

namespace {

// HOME and USERPROFILE set to home, KIV_HOME to home/.kiv, in this order.
EnvPairs home_env(const std::filesystem::path& home) {
    return {
        {std::string(cli::home_var), home.string()},
        {std::string(cli::userprofile_var), home.string()},
        {std::string(cli::kiv_home_var), (home / cli::kiv_dir).string()},
    };
}

}  // namespace

Command cli_command(const std::filesystem::path& home, std::vector<std::string> args) {
    return Command{.program = cli_exe_path(), .args = std::move(args), .env = home_env(home)};
}

// PATH_MAX counts the terminating null, so the longest usable path is one byte shorter: with a
// PATH_MAX of 4096, a path of 4095 bytes passes and one of 4096 fails the case.
void check_session_path_fits(const std::filesystem::path& home, const std::string& session_name) {
    constexpr std::size_t longest = PATH_MAX - 1;
    const std::size_t length = session_file_path(home, session_name).string().size();
    if (length <= longest) return;
    fail_with(
        "TMPDIR too long",
        Error::own(ErrorKind::invalid_filename,
                   "TMPDIR is " + std::to_string(home.parent_path().string().size()) +
                       " bytes long, and the session file's path in the isolated home, "
                       "<TMPDIR>/tmp.XXXXXX/.kiv/plimery/<session_name>/info.json, would be " +
                       std::to_string(length) + " bytes, over the " + std::to_string(longest) +
                       " that a path may have (PATH_MAX " + std::to_string(PATH_MAX) +
                       " with its terminating null)"));
}

Child spawn_cli(const std::filesystem::path& home, const std::vector<std::string>& args,
                const EnvPairs& extra_env, const CallStarter& start) {
    Command command = cli_command(home, args);
    // Appended behind the home variables, so that an entry such as HOME in extra_env overrides the
    // isolated home's value.
    command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
    command.out = Stdio::piped;
    command.err = Stdio::piped;
    return started_or_fail(start ? start(command) : Child::spawn(command), "spawn failed");
}

std::string hook_check_payload(std::string_view session) {
    // The fixed text is 15 bytes before the session and 2 after it, so "abc" gives 20 bytes. A
    // quote in the session takes one byte more, for its backslash.
    return "{\"session_id\":\"" + json_string_content(session) + "\"}";
}

HookCheckOutcome run_hook_check(const std::filesystem::path& home, std::string_view session) {
    return run_hook_check(home, session, {});
}

HookCheckOutcome run_hook_check(const std::filesystem::path& home, std::string_view session,
                                const std::function<void(const Child&)>& started,
                                const CallStarter& start) {
    const std::string payload = hook_check_payload(session);

    Child child = [&] {
        Command command = cli_command(home, cli::hook_check_args());
        command.env.emplace_back(cli::session_id_var, session);
        command.in = command.out = command.err = Stdio::piped;
        return started_or_fail(start ? start(command) : Child::spawn(command),
                               "spawn hook-check failed");
    }();

    // Told before the payload is written, so the callback can already act on the process while the
    // write may still be waiting for it.
    if (started) started(child);
    if (!child.has_stdin()) fail_missing();
    const Status written = child.write_stdin(payload);
    // A hook check that finds its session by PLIM_SESSION_ID may exit without reading.
    std::optional<std::chrono::steady_clock::time_point> input_closed;
    // Only a broken pipe is tolerated: its moment is kept and the run goes on to the output and
    // exit code. Every other write error ends the case here.
    if (!written.ok() && written.error().kind() == ErrorKind::broken_pipe)
        input_closed = std::chrono::steady_clock::now();
    else if (!written.ok())
        fail_unexpected(written.error());

    child.close_stdin();  // the hook check sees end of input right after the payload
    // Both outputs are read to their end before the wait. The other way round, a child that filled
    // a pipe would block on its write and never exit.
    const ChildOutput output = value_or_fail(child.read_outputs());
    const ExitStatus status = value_or_fail(child.wait(), "wait hook-check failed");

    return HookCheckOutcome{decode_utf8_lossy(output.stdout_bytes),
                            status.code(),
                            tail_of(output.stderr_bytes),
                            status.signal(),
                            child.pid(),
                            input_closed};
}

}  // namespace torvik
