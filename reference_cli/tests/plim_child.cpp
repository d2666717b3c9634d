#include "plim_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace torvik::refcli_test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_os(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

template <class Fn>
auto retry_eintr(Fn fn) {
    for (;;) {
        auto result = fn();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail_os("pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

// The child gets exactly in/out/err as 0/1/2, SIGPIPE at its default and no blocked signal.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int in, int out, int err) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        fail_os("posix_spawn " + exe);
    }
    return pid;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int wait_child(pid_t pid) {
    int status = 0;
    if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) != pid) fail_os("waitpid");
    return decode_status(status);
}

void set_pipe_size(int fd) {
    if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(held_pipe_bytes)) !=
        static_cast<int>(held_pipe_bytes))
        fail_os("F_SETPIPE_SZ");
}

// Returns the descriptor for the child's stdout; `pipe.read` is what the parent reads.
int child_stdout(Stdout mode, Pipe& pipe) {
    pipe = make_pipe();
    if (mode == Stdout::reader_gone) pipe.read.reset();
    if (mode == Stdout::held) set_pipe_size(pipe.write.get());
    return pipe.write.get();
}

// Stderr::full: a pipe of one page, filled before the child starts.
void fill(const Pipe& pipe) {
    set_pipe_size(pipe.write.get());
    const std::string filler(held_pipe_bytes, 'f');
    if (::write(pipe.write.get(), filler.data(), filler.size()) !=
        static_cast<ssize_t>(filler.size()))
        fail_os("fill stderr");
}

const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a child that has gone returns EPIPE
    return true;
}();

}  // namespace

TempHome::TempHome() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/plim-test.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail_os("mkdtemp");
    path_ = fs::absolute(pattern);
}

TempHome::~TempHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::vector<std::string> Plim::environment(const Env& extra) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (name == "HOME" || name == "USERPROFILE" || name == "KIV_HOME" ||
            name.rfind("PLIM_", 0) == 0)
            continue;
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("USERPROFILE=" + home_.string());
    env.push_back("KIV_HOME=" + (home_ / ".kiv").string());
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

RunResult Plim::run(const std::vector<std::string>& args, std::string_view input, const Env& extra,
                    Stdout out_mode) const {
    Pipe in = make_pipe(), out, err = make_pipe();
    const int out_fd = child_stdout(out_mode, out);
    const pid_t pid = spawn(PLIM_EXE, args, environment(extra), in.read.get(), out_fd, err.write.get());
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (::fcntl(in.write.get(), F_SETFL, O_NONBLOCK) != 0) fail_os("fcntl");

    RunResult result;
    std::size_t written = 0;
    if (input.empty()) in.write.reset();
    while (in.write.get() >= 0 || out.read.get() >= 0 || err.read.get() >= 0) {
        pollfd fds[3] = {{in.write.get(), POLLOUT, 0}, {out.read.get(), POLLIN, 0},
                         {err.read.get(), POLLIN, 0}};
        if (retry_eintr([&] { return ::poll(fds, 3, -1); }) < 0) fail_os("poll");
        if (fds[0].revents != 0) {
            const ssize_t n = retry_eintr([&] {
                return ::write(in.write.get(), input.data() + written, input.size() - written);
            });
            if (n < 0 && errno != EAGAIN) in.write.reset();  // the child stopped reading
            if (n > 0) written += static_cast<std::size_t>(n);
            if (written == input.size()) in.write.reset();
        }
        const auto drain = [](pollfd& p, Fd& fd, std::string& into) {
            if (p.revents == 0) return;
            char buffer[65536];
            const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
            if (n < 0) fail_os("read child output");
            if (n == 0) fd.reset();
            into.append(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
        };
        drain(fds[1], out.read, result.out);
        drain(fds[2], err.read, result.err);
    }
    result.exit_code = wait_child(pid);
    return result;
}

std::unique_ptr<Child> Plim::start(const std::vector<std::string>& args, std::string_view input,
                                   const Env& extra, Stdout out_mode, Stderr err_mode) const {
    Pipe in = make_pipe(), out, err = make_pipe();
    if (::write(in.write.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        fail_os("write child input");
    in.write.reset();
    if (err_mode == Stderr::full) fill(err);
    const int out_fd = child_stdout(out_mode, out);
    const pid_t pid =
        spawn(PLIM_EXE, args, environment(extra), in.read.get(), out_fd, err.write.get());
    return std::make_unique<Child>(pid, out.read.release(), err.read.release(), out_mode, err_mode);
}

std::unique_ptr<Child> Plim::listen(const std::string& session, const Env& extra, unsigned pulse,
                                    Stdout out_mode) const {
    return start({"poll", session, "listen", "--setup", "--pulse-interval", std::to_string(pulse)},
                 {}, extra, out_mode);
}

Child::Child(pid_t pid, int out_fd, int err_fd, Stdout out_mode, Stderr err_mode) : pid_(pid) {
    if (out_mode == Stdout::held)
        held_out_ = out_fd;
    else if (out_fd >= 0)
        out_reader_ = std::thread([this, out_fd] { read_into(out_fd, &Child::out_, 0); });
    if (err_mode == Stderr::full)
        held_err_ = err_fd;
    else
        err_reader_ = std::thread([this, err_fd] { read_into(err_fd, &Child::err_, 0); });
}

void Child::release_stderr() {
    if (held_err_ < 0) return;
    const int fd = std::exchange(held_err_, -1);
    err_reader_ = std::thread([this, fd] { read_into(fd, &Child::err_, held_pipe_bytes); });
}

std::size_t Child::held_stdout_bytes() const {
    int bytes = 0;
    if (::ioctl(held_out_, FIONREAD, &bytes) != 0) fail_os("FIONREAD");
    return static_cast<std::size_t>(bytes);
}

std::string Child::drain_held_stdout(std::size_t at_most) {
    std::string text;
    char buffer[65536];
    while (text.size() < at_most) {
        pollfd ready{held_out_, POLLIN, 0};
        if (retry_eintr([&] { return ::poll(&ready, 1, 0); }) <= 0) return text;
        const std::size_t want = std::min(sizeof buffer, at_most - text.size());
        const ssize_t n = retry_eintr([&] { return ::read(held_out_, buffer, want); });
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

bool Child::wait_until_writing(int fd, std::chrono::seconds bound) {
    const std::string file = "/proc/" + std::to_string(pid_) + "/syscall";
    char expected[64];
    std::snprintf(expected, sizeof expected, "%ld 0x%x ", static_cast<long>(SYS_write), fd);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        if (line.rfind(expected, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void Child::close_held_stdout() {
    if (held_out_ >= 0) ::close(std::exchange(held_out_, -1));
}

void Child::kill_and_reap() {
    if (!reaped_) ::kill(pid_, SIGKILL);
    wait_exit();
}

Child::~Child() {
    if (!reaped_) ::kill(pid_, SIGKILL);
    try {
        wait_exit();
    } catch (const std::exception&) {
        // waitpid failed: nothing left to reap; the readers still end with the pipes
    }
    if (held_out_ >= 0) ::close(held_out_);
}

void Child::read_into(int fd, std::string Child::*stream, std::size_t skip) {
    Fd owned(fd);
    char buffer[65536];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n <= 0) return;
        const std::string_view got(buffer, static_cast<std::size_t>(n));
        const std::size_t dropped = std::min(skip, got.size());
        skip -= dropped;
        std::lock_guard lock(mutex_);
        (this->*stream).append(got.substr(dropped));
        grew_.notify_all();
    }
}

bool Child::wait_for(std::string Child::*stream, std::string_view text,
                        std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, bound,
                          [&] { return (this->*stream).find(text) != std::string::npos; });
}

bool Child::wait_for_stdout(std::string_view text, std::chrono::seconds bound) {
    return wait_for(&Child::out_, text, bound);
}

bool Child::wait_for_stderr(std::string_view text, std::chrono::seconds bound) {
    return wait_for(&Child::err_, text, bound);
}

std::optional<int> Child::exit_code_within(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (const auto code = exit_code_now()) return code;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<int> Child::exit_code_now() {
    if (reaped_) return exit_code_;
    int status = 0;
    const pid_t got = retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (got == 0) return std::nullopt;
    if (got != pid_) fail_os("waitpid");
    reaped_ = true;
    exit_code_ = decode_status(status);
    return exit_code_;
}

int Child::wait_exit() {
    release_stderr();  // a child blocked on a full stderr could not end otherwise
    if (!reaped_) {
        exit_code_ = wait_child(pid_);
        reaped_ = true;
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return exit_code_;
}

std::string Child::out() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Child::err() {
    std::lock_guard lock(mutex_);
    return err_;
}

}  // namespace torvik::refcli_test
