/*
 * Starts a child with posix_spawn, exchanges bytes with it through one poll loop and records how
 * it ended. The constructor prepares pipes, file actions and attributes before the spawn; when it
 * returns, the parent keeps only its own pipe ends. read_until and finish both run pump, which
 * writes queued input and collects output text, while a held output stays outside that loop until
 * release_held hands its descriptor over. Exits noticed by polling go through has_exited to
 * keep_status, which fills record_ and sets reaped_; from then on pid_ is no longer signalled.
 */
#include "support/child_process.hpp"

#include "base/spawn_object.hpp"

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
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace torvik::test_support {

namespace {

// After a kill at the limit: how long the last output may still take. A grandchild that
// holds the pipes open keeps them past it, and they are given up.
constexpr auto grace_after_kill = std::chrono::seconds(5);

// Takes the error number as a parameter, so that it serves calls that set errno as well as the
// posix_spawn family, which returns it.
[[noreturn]] void fail_call(int error_number, const std::string& call) {
    throw std::system_error(error_number, std::generic_category(), call);
}

// posix_spawn_* give the error number instead of setting errno.
void check_spawn_call(int result, const char* call) {
    if (result != 0) fail_call(result, call);
}

struct PipeEnds {
    OwnedFd read, write;
};

PipeEnds make_pipe() {
    int ends[2];
    // Close-on-exec keeps both ends out of other programs the test starts; a stray copy of a write
    // end would hold back end of file. The dup2 file action gives the child a copy without that
    // flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) fail_call(errno, "pipe2");
    return {OwnedFd(ends[0]), OwnedFd(ends[1])};
}

// A posix_spawn attribute or file-action object, initialised and destroyed by its own calls.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    // The pointers borrow the buffers of `texts`, which must stay alive and unchanged until
    // posix_spawn has returned. Two texts give three pointers, the last one null, as argv and envp
    // require.
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool is_held(Output mode) { return mode == Output::held || mode == Output::full; }

// A pipe of one page; for Output::full, filled before the child starts.
void hold(Output mode, const PipeEnds& pipe) {
    // The kernel rounds the size up to whole pages and returns what it set. With pages of 16384
    // bytes the result differs from 4096 and the call throws, so no test runs with a capacity it
    // does not expect.
    const int size = static_cast<int>(held_pipe_bytes);
    if (::fcntl(pipe.write.get(), F_SETPIPE_SZ, size) != size) fail_call(errno, "F_SETPIPE_SZ");
    if (mode != Output::full) return;
    const std::string filler(held_pipe_bytes, 'f');
    // The pipe is still empty and takes exactly these 4096 bytes, so this blocking write returns
    // although nobody reads.
    const ssize_t written = ::write(pipe.write.get(), filler.data(), filler.size());
    if (written < 0) fail_call(errno, "write filler");
    if (static_cast<std::size_t>(written) != filler.size())
        throw std::runtime_error("the filler did not fill the pipe");
}

// Makes `target` (1 or 2) the child's end of an output; `read` receives the parent's end of a
// pipe, none for reader_gone or a file.
void add_output(posix_spawn_file_actions_t* actions, int target, Output mode,
                const std::string& file, PipeEnds& pipe, OwnedFd& read) {
    if (mode == Output::file) {
        check_spawn_call(::posix_spawn_file_actions_addopen(actions, target, file.c_str(),
                                                            O_WRONLY | O_CREAT | O_TRUNC, 0600),
                         "posix_spawn_file_actions_addopen");
        return;
    }
    pipe = make_pipe();
    if (is_held(mode)) hold(mode, pipe);
    if (mode != Output::reader_gone) read = std::move(pipe.read);
    // After the move above this does nothing; for reader_gone it closes the only read end, so the
    // child's writes fail from the start.
    pipe.read.reset();
    // The dup2 is only recorded here and runs in the child, so pipe.write must stay open until the
    // spawn. That is why the pipe belongs to the caller.
    check_spawn_call(::posix_spawn_file_actions_adddup2(actions, pipe.write.get(), target),
                     "posix_spawn_file_actions_adddup2");
}

std::size_t index(Stream stream) { return stream == Stream::out ? 0 : 1; }

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then lose it.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void OwnedFd::reset() {
    if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone either way
    fd_ = -1;
}

std::vector<std::string> environment_with(const EnvPairs& set,
                                          const std::vector<std::string>& dropped_prefixes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Only the name is compared, never the value; an entry without '=' counts as all name. The
        // prefix "AB" drops "ABC=1" but keeps "X=AB", and an empty prefix drops every inherited
        // entry.
        const std::string_view name = text.substr(0, text.find('='));
        const bool dropped =
            std::any_of(set.begin(), set.end(),
                        [&](const auto& pair) { return name == pair.first; }) ||
            std::any_of(dropped_prefixes.begin(), dropped_prefixes.end(),
                        [&](const std::string& prefix) { return name.starts_with(prefix); });
        if (!dropped) entries.emplace_back(text);
    }
    // Pairs of `set` are added after the filtering, so one whose name starts with a dropped prefix
    // still gets in.
    for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
    return entries;
}

ChildProcess::ChildProcess(const ChildCommand& command) {
    FileActions actions;
    check_spawn_call(actions.init_error(), "posix_spawn_file_actions_init");
    PipeEnds in_pipe;
    switch (command.in) {
    case Input::null:
        check_spawn_call(
            ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0),
            "posix_spawn_file_actions_addopen");
        break;
    case Input::pipe:
        ignore_sigpipe_once();
        input_piped_ = true;
        in_pipe = make_pipe();
        // The flag affects only the parent's write end. The read end has its own file status
        // flags, so the child's reads still block as usual.
        if (::fcntl(in_pipe.write.get(), F_SETFL, O_NONBLOCK) != 0) fail_call(errno, "fcntl");
        check_spawn_call(::posix_spawn_file_actions_adddup2(actions.get(), in_pipe.read.get(), 0),
                         "posix_spawn_file_actions_adddup2");
        break;
    case Input::closed:
        check_spawn_call(::posix_spawn_file_actions_addclose(actions.get(), 0),
                         "posix_spawn_file_actions_addclose");
        break;
    }
    // These own the parent's copies of the write ends until the constructor returns. Were they
    // kept longer, the parent itself would hold the pipes open and pump would never see end of
    // file.
    PipeEnds out_pipe, err_pipe;
    // A held output's read end goes into held_, leaving out_ or err_ empty, and pump passes over
    // empty descriptors.
    OwnedFd& out_read = is_held(command.out) ? held_[index(Stream::out)] : out_;
    OwnedFd& err_read = is_held(command.err) ? held_[index(Stream::err)] : err_;
    add_output(actions.get(), 1, command.out, command.out_file, out_pipe, out_read);
    add_output(actions.get(), 2, command.err, command.err_file, err_pipe, err_read);
    if (command.out == Output::full) filler_left_[index(Stream::out)] = held_pipe_bytes;
    if (command.err == Output::full) filler_left_[index(Stream::err)] = held_pipe_bytes;
    // File actions run in the order they were added, so this one must come last: earlier, it would
    // close the pipe ends that the dup2 actions copy from.
    check_spawn_call(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3),
                     "posix_spawn_file_actions_addclosefrom_np");

    SpawnAttributes attributes;
    check_spawn_call(attributes.init_error(), "posix_spawnattr_init");
    // A blocked-signal mask and an ignored SIGPIPE both survive exec. The child would otherwise
    // inherit the test's mask and the SIG_IGN set by ignore_sigpipe_once.
    sigset_t no_signals, sigpipe_only;
    sigemptyset(&no_signals);
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    check_spawn_call(::posix_spawnattr_setsigmask(attributes.get(), &no_signals),
                     "posix_spawnattr_setsigmask");
    check_spawn_call(::posix_spawnattr_setsigdefault(attributes.get(), &sigpipe_only),
                     "posix_spawnattr_setsigdefault");
    // Group 0 means a new group numbered after the child's pid; the value takes effect only if the
    // flags below include POSIX_SPAWN_SETPGROUP.
    check_spawn_call(::posix_spawnattr_setpgroup(attributes.get(), 0), "posix_spawnattr_setpgroup");
    check_spawn_call(
        ::posix_spawnattr_setflags(
            attributes.get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                 (command.own_group ? POSIX_SPAWN_SETPGROUP : 0))),
        "posix_spawnattr_setflags");

    std::vector<std::string> argv_texts = {command.program};
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_texts = command.env;
    const std::vector<char*> argv = pointers_to(argv_texts);
    const std::vector<char*> envp = pointers_to(env_texts);
    started_ = Clock::now();
    const int spawned = ::posix_spawn(&pid_, command.program.c_str(), actions.get(),
                                      attributes.get(), argv.data(), envp.data());
    if (spawned != 0) fail_call(spawned, "posix_spawn " + command.program);
    record_.pid = pid_;
    // For an input that is not a pipe this moves an empty descriptor, so in_ stays empty.
    in_ = std::move(in_pipe.write);
}

// SIGKILL cannot be caught or ignored, so the blocking wait ends. Only the child itself is
// signalled, not processes it has started.
ChildProcess::~ChildProcess() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);  // ours and not yet reaped, so the pid is still the child's
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void ChildProcess::write_input(std::string_view bytes) {
    if (!input_piped_) throw std::logic_error("the child's stdin is not a pipe");
    if (!in_ || close_requested_) return;  // the child stopped reading, or the input has ended
    // New bytes join the end of the queue before anything is written, so they cannot overtake
    // bytes still waiting.
    pending_input_.append(bytes);
    write_pending_input();
}

// Writes what the pipe takes without blocking; a child that stopped reading (EPIPE) gets no more.
void ChildProcess::write_pending_input() {
    while (in_ && !pending_input_.empty()) {
        const ssize_t written = ::write(in_.get(), pending_input_.data(), pending_input_.size());
        // With 100000 bytes queued and room for 65536, the first write takes 65536, the next gives
        // EAGAIN and 34464 bytes stay queued for pump.
        if (written > 0) {
            pending_input_.erase(0, static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) {
            // Emptying the queue and closing in_ together lets pump stop waiting for room and
            // turns later write_input calls into no-ops.
            pending_input_.clear();
            in_.reset();
        }
        return;
    }
}

void ChildProcess::close_input() {
    // Remembered because the queue may not be empty yet; pump then closes in_ once the last byte
    // is written.
    close_requested_ = true;
    if (pending_input_.empty()) in_.reset();
}

bool ChildProcess::read_until(const Until& until, std::chrono::milliseconds limit) {
    return pump(until, Clock::now() + limit);
}

bool ChildProcess::pump(const Until& until, Clock::time_point deadline) {
    for (;;) {
        // Tested before the end and time checks, so text already collected satisfies `until` even
        // with a limit of zero, and the last bytes before end of file are still seen.
        if (until && until(out_text_, err_text_)) return true;
        if (close_requested_ && pending_input_.empty()) in_.reset();
        // Room is polled for only while bytes are queued; an idle pipe with free space would make
        // every poll return at once. poll ignores the entry with descriptor -1.
        const bool writing = in_ && !pending_input_.empty();
        if (!writing && !out_ && !err_) return false;
        // Rounded up so that 0.4 ms left becomes a wait of 1 ms rather than an early end.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;

        pollfd fds[3] = {{writing ? in_.get() : -1, POLLOUT, 0},
                         {out_.get(), POLLIN, 0},
                         {err_.get(), POLLIN, 0}};
        // Each wait is capped at 60000 ms, which keeps the count within int; with 120000 ms left
        // the loop simply polls again.
        const int ready =
            ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail_call(errno, "poll");

        if (fds[0].revents != 0) write_pending_input();
        const std::pair<OwnedFd*, std::string*> outputs[2] = {{&out_, &out_text_},
                                                              {&err_, &err_text_}};
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents, so the remaining bytes are read before read gives 0.
            // One read per stream and round keeps a busy stream from starving the other.
            if (fds[i + 1].fd < 0 || fds[i + 1].revents == 0) continue;
            char buffer[65536];
            const ssize_t got = ::read(fds[i + 1].fd, buffer, sizeof buffer);
            if (got > 0)
                outputs[i].second->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                outputs[i].first->reset();
        }
    }
}

const OwnedFd& ChildProcess::held(Stream stream) const {
    const OwnedFd& fd = held_[index(stream)];
    if (!fd) throw std::logic_error("the child's output is not held");
    return fd;
}

std::size_t ChildProcess::held_bytes(Stream stream) const {
    int bytes = 0;
    if (::ioctl(held(stream).get(), FIONREAD, &bytes) != 0) fail_call(errno, "FIONREAD");
    return static_cast<std::size_t>(bytes);
}

std::string ChildProcess::drain_held(Stream stream, std::size_t at_most) {
    // The descriptor is in blocking mode, so the poll with a zero timeout before each read is what
    // keeps this from blocking on an empty pipe.
    const int fd = held(stream).get();
    std::string text;
    char buffer[65536];
    while (text.size() < at_most) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) fail_call(errno, "poll");
        if (polled == 0) break;
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, at_most - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail_call(errno, "read");
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // A pipe gives bytes in order, so the filler comes out first: after draining 1000 of 4096,
    // 3096 are left. The min stops the unsigned count from wrapping once the child's own bytes
    // follow.
    std::size_t& filler = filler_left_[index(stream)];
    filler -= std::min(filler, text.size());
    return text;
}

void ChildProcess::close_held(Stream stream) {
    (void)held(stream);
    held_[index(stream)].reset();
}

void ChildProcess::release_held(Stream stream) {
    (void)held(stream);
    const std::size_t filler = filler_left_[index(stream)];
    // Asks for exactly the remaining filler, so the child's own output stays in the pipe for the
    // reading calls.
    if (filler > 0 && drain_held(stream, filler).size() != filler)
        throw std::runtime_error("the filler of a full output was not in its pipe");
    (stream == Stream::out ? out_ : err_) = std::move(held_[index(stream)]);
}

bool ChildProcess::wait_until_writing(int fd, std::chrono::milliseconds limit) const {
    const std::string file = "/proc/" + std::to_string(pid_) + "/syscall";
    char expected[64];
    // The line starts with the call's number and its first argument in hex, such as "1 0x1 " for
    // stdout on x86-64. The closing space keeps descriptor 1 from matching 0x10.
    std::snprintf(expected, sizeof expected, "%ld 0x%x ", static_cast<long>(SYS_write),
                  static_cast<unsigned>(fd));
    const auto deadline = Clock::now() + limit;
    // Nothing in this loop reaps, so a child that exits meanwhile is waited for until the limit.
    while (!reaped_ && Clock::now() < deadline) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        if (line.starts_with(expected)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void ChildProcess::send_signal(int signal) {
    if (reaped_) return;  // the pid may be another process's by now
    if (::kill(pid_, signal) != 0) fail_call(errno, "kill");
}

void ChildProcess::keep_status(int wait_status) {
    reaped_ = true;
    record_.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    // Just one of the two fields is set; the other keeps its default, -1 for exit_code or 0 for
    // signal.
    if (WIFEXITED(wait_status)) record_.exit_code = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) record_.signal = WTERMSIG(wait_status);
}

bool ChildProcess::has_exited() {
    if (reaped_) return true;
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail_call(errno, "waitpid");
    if (got == pid_) keep_status(status);
    return reaped_;
}

bool ChildProcess::reap_by(Clock::time_point deadline) {
    // The exit is checked before the time, so a child that has already exited is reaped even when
    // the deadline has passed.
    while (!has_exited()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool ChildProcess::reap_within(std::chrono::milliseconds limit) {
    return reap_by(Clock::now() + limit);
}

std::optional<int> ChildProcess::exit_code() const {
    if (!reaped_) return std::nullopt;
    return record_.exit_code;
}

Finished ChildProcess::finish(std::chrono::milliseconds limit) {
    // Once the child is reaped and its descriptors are closed, a later call skips to the stored
    // record. A child reaped earlier with output still open is read to the end first.
    if (!reaped_ || in_ || out_ || err_) {
        const auto deadline = Clock::now() + limit;
        close_input();
        (void)pump(nullptr, deadline);
        const bool outputs_ended = !out_ && !err_;
        // Reading and reaping share one deadline. An output still open counts as a timeout even if
        // the child has exited, for example when a grandchild holds the pipe; an exited child not
        // yet reaped still reports its own exit code.
        if (!outputs_ended || !reap_by(deadline)) {
            record_.timed_out = true;
            if (!reaped_) {
                ::kill(pid_, SIGKILL);
                (void)pump(nullptr, Clock::now() + grace_after_kill);
                (void)reap_by(Clock::time_point::max());
            }
        }
        in_.reset();
        out_.reset();
        err_.reset();
    }
    Finished finished = record_;
    finished.out = out_text_;
    finished.err = err_text_;
    return finished;
}

Finished run_child(const ChildCommand& command, std::string_view input,
                   std::chrono::milliseconds limit) {
    ChildProcess child(command);
    // Non-empty input with a stdin that is not a pipe makes write_input throw, and the destructor
    // then kills and reaps the child.
    if (!input.empty()) child.write_input(input);
    return child.finish(limit);
}

}  // namespace torvik::test_support
