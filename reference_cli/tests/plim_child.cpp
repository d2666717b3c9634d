/*
 * Turns a test's call of plim into a child command and wraps the child that runs it. One-shot
 * calls go straight to the shared runner, while start and listen hand back a Child. A Child feeds
 * and closes stdin, then gives each piped output to a reader; a held stdout stays with the process
 * until the test drains it.
 */
#include "plim_child.hpp"

#include <signal.h>

namespace torvik::refcli_test {

namespace {

using test_support::Output;
using test_support::Stream;

Output output_of(Stdout mode) {
    switch (mode) {
    case Stdout::piped: return Output::pipe;
    case Stdout::reader_gone: return Output::reader_gone;
    case Stdout::held: return Output::held;
    }
    // The switch returns for every enumerator of Stdout; this covers the path after it.
    return Output::pipe;
}

Output output_of(Stderr mode) { return mode == Stderr::full ? Output::full : Output::pipe; }

}  // namespace

test_support::ChildCommand Plim::command(const std::vector<std::string>& args, const Env& extra,
                                         Stdout out, Stderr err) const {
    Env set = {{"HOME", home_.string()},
               {"USERPROFILE", home_.string()},
               {"KIV_HOME", (home_ / ".kiv").string()}};
    set.insert(set.end(), extra.begin(), extra.end());
    return {.program = PLIM_EXE,
            .args = args,
            .env = test_support::environment_with(set, {"PLIM_"}),
            .in = test_support::Input::pipe,
            .out = output_of(out),
            .err = output_of(err)};
}

RunResult Plim::run(const std::vector<std::string>& args, std::string_view input, const Env& extra,
                    Stdout out) const {
    return test_support::run_child(command(args, extra, out, Stderr::piped), input);
}

std::unique_ptr<Child> Plim::start(const std::vector<std::string>& args, std::string_view input,
                                   const Env& extra, Stdout out, Stderr err) const {
    return std::make_unique<Child>(command(args, extra, out, err), input);
}

std::unique_ptr<Child> Plim::listen(const std::string& session, const Env& extra, unsigned pulse,
                                    Stdout out) const {
    return start({"poll", session, "listen", "--setup", "--pulse-interval", std::to_string(pulse)},
                 {}, extra, out);
}

Child::Child(const test_support::ChildCommand& command, std::string_view input)
    : stderr_full_(command.err == Output::full), process_(command) {
    process_.write_input(input);
    process_.close_input();
    // Only a piped output gets a reader. With a held or reader-gone stdout, out() is therefore
    // empty and wait_for_stdout returns false at once.
    if (command.out == Output::pipe) out_reader_.emplace(process_.take_stdout());
    if (command.err == Output::pipe) err_reader_.emplace(process_.take_stderr());
}

bool Child::wait_for_stdout(std::string_view text, std::chrono::seconds bound) {
    return out_reader_ && out_reader_->wait_for(text, bound);
}

bool Child::wait_for_stderr(std::string_view text, std::chrono::seconds bound) {
    return err_reader_ && err_reader_->wait_for(text, bound);
}

std::optional<int> Child::exit_code_now() {
    (void)process_.has_exited();
    return process_.exit_code();
}

std::optional<int> Child::exit_code_within(std::chrono::milliseconds bound) {
    (void)process_.reap_within(bound);
    return process_.exit_code();
}

std::size_t Child::held_stdout_bytes() const { return process_.held_bytes(Stream::out); }

std::string Child::drain_held_stdout(std::size_t at_most) {
    return process_.drain_held(Stream::out, at_most);
}

void Child::close_held_stdout() { process_.close_held(Stream::out); }

// Does nothing unless stderr is still full, and clears the flag first, so a test may call it and
// wait_exit may call it again without setting up a second reader.
void Child::release_stderr() {
    if (!stderr_full_) return;
    stderr_full_ = false;
    process_.release_held(Stream::err);
    err_reader_.emplace(process_.take_stderr());
}

// Ends through wait_exit, so the piped outputs are complete afterwards. Bytes left in a held
// stdout can still be drained, as the claimer death tests do.
void Child::kill_and_reap() {
    process_.send_signal(SIGKILL);
    wait_exit();
}

bool Child::wait_until_writing(int fd, std::chrono::seconds bound) {
    return process_.wait_until_writing(fd, bound);
}

// The readers are waited for after the reap, because their pipes end only once the child's write
// ends are closed. After this call out() and err() give the full text of piped outputs.
int Child::wait_exit() {
    release_stderr();  // a child blocked on a full stderr could not end otherwise
    const int code = process_.finish().exit_code;
    if (out_reader_) out_reader_->wait_end();
    if (err_reader_) err_reader_->wait_end();
    return code;
}

std::string Child::out() const { return out_reader_ ? out_reader_->text() : std::string(); }

std::string Child::err() const { return err_reader_ ? err_reader_->text() : std::string(); }

}  // namespace torvik::refcli_test
