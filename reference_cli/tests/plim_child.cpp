#include "plim_child.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace torvik::refcli_test {

std::vector<std::string> Plim::environment(const Env& extra) const {
    Env set = {{"HOME", home_.string()},
               {"USERPROFILE", home_.string()},
               {"KIV_HOME", (home_ / ".kiv").string()}};
    set.insert(set.end(), extra.begin(), extra.end());
    return test_support::environment_with(set, {"PLIM_"});
}

RunResult Plim::run(const std::vector<std::string>& args, std::string_view input, const Env& extra,
                    Stdout out_mode) const {
    return test_support::run_child({.program = PLIM_EXE,
                                    .args = args,
                                    .env = environment(extra),
                                    .in = test_support::Input::pipe,
                                    .out = out_mode},
                                   input);
}

std::unique_ptr<Listener> Plim::listen(const std::string& session, const Env& extra,
                                       unsigned pulse, Stdout out_mode) const {
    return std::make_unique<Listener>(test_support::ChildSpec{
        .program = PLIM_EXE,
        .args = {"poll", session, "listen", "--setup", "--pulse-interval", std::to_string(pulse)},
        .env = environment(extra),
        .out = out_mode});
}

Listener::Listener(const test_support::ChildSpec& spec) : child_(spec) {
    test_support::OwnedFd out = child_.take_stdout();
    if (out) out_reader_ = std::thread([this, fd = std::move(out)]() mutable { read_into(std::move(fd), &Listener::out_); });
    err_reader_ = std::thread([this, fd = child_.take_stderr()]() mutable { read_into(std::move(fd), &Listener::err_); });
}

Listener::~Listener() {
    child_.send_signal(SIGKILL);  // nothing once the test has reaped it
    wait_exit();
}

void Listener::read_into(test_support::OwnedFd fd, std::string Listener::*stream) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard lock(mutex_);
        (this->*stream).append(buffer, static_cast<std::size_t>(n));
        grew_.notify_all();
    }
}

bool Listener::wait_for(std::string Listener::*stream, std::string_view text,
                        std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, bound,
                          [&] { return (this->*stream).find(text) != std::string::npos; });
}

bool Listener::wait_for_stdout(std::string_view text, std::chrono::seconds bound) {
    return wait_for(&Listener::out_, text, bound);
}

bool Listener::wait_for_stderr(std::string_view text, std::chrono::seconds bound) {
    return wait_for(&Listener::err_, text, bound);
}

std::optional<int> Listener::exit_code_now() {
    if (!child_.has_exited()) return std::nullopt;
    return child_.finish().exit_code;
}

int Listener::wait_exit() {
    const int code = child_.finish().exit_code;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return code;
}

std::string Listener::out() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Listener::err() {
    std::lock_guard lock(mutex_);
    return err_;
}

}  // namespace torvik::refcli_test
