/*
 * Spawns a program with stdout and stderr on pipes and gathers what it writes until a condition
 * holds, both pipes end or time runs out. The constructor starts the child, read_until may be
 * called repeatedly because the text accumulates in the members, and finish closes stdin, drains,
 * reaps and moves the texts out. finish also clears the pid, which is how the destructor knows
 * whether a child is left to wait for.
 */
#include "harness/tests/demo_process.hpp"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <tuple>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace torvik::demo {

namespace {

std::pair<Fd, Fd> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {Fd(ends[0]), Fd(ends[1])};
}

std::vector<std::string> child_environment(const Environment& environment) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "DEMO_", 5) != 0) entries.emplace_back(*entry);
    entries.push_back("DEMO_CASES=" + environment.cases);
    for (const auto& [name, value] : environment.more) entries.push_back(name + "=" + value);
    return entries;
}

// The result points into texts, which must stay alive and unresized until the spawn has returned;
// the closing null is what ends argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

DemoProcess::DemoProcess(const std::vector<std::string>& args, const Environment& environment,
                         Stdin stdin_mode, const std::string& program) {
    // The write ends and in_read are locals, so the parent's copies close when the constructor
    // ends. A write end kept open here would hold back end-of-file after the child has exited.
    auto [out_read, out_write] = make_pipe();
    auto [err_read, err_write] = make_pipe();
    Fd in_read;
    if (stdin_mode == Stdin::pipe) std::tie(in_read, stdin_) = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (stdin_mode) {
    case Stdin::pipe: posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0); break;
    case Stdin::null: posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); break;
    case Stdin::closed: posix_spawn_file_actions_addclose(&actions, 0); break;
    }
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // File actions run in the order added: this has to follow the dup2 calls, since it closes the
    // pipe ends they copy from.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored SIGPIPE and a blocked signal would survive exec, so both are reset to give the
    // child the same start whatever the test process has set.
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_texts = {program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = child_environment(environment);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    out_ = std::move(out_read);
    err_ = std::move(err_read);
}

DemoProcess::~DemoProcess() {
    if (pid_ > 0) (void)finish();
}

bool DemoProcess::read_until(
    const std::function<bool(const std::string& out, const std::string& err)>& until,
    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the streams' state, so text that arrived just before the end
    // still counts.
    while (!until(out_text_, err_text_)) {
        if (!out_ && !err_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        if (retry_eintr([&] { return ::poll(fds, 2, static_cast<int>(left.count())); }) < 0)
            return false;
        const std::pair<Fd*, std::string*> streams[2] = {{&out_, &out_text_}, {&err_, &err_text_}};
        for (int i = 0; i < 2; ++i) {
            // poll passes over negative descriptors. A hang-up without data also sets revents, and
            // the read then gives 0 and closes the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = retry_eintr([&] { return ::read(fds[i].fd, buffer, sizeof buffer); });
            if (got <= 0)
                streams[i].first->reset();
            else
                streams[i].second->append(buffer, static_cast<std::size_t>(got));
        }
    }
    return true;
}

Finished DemoProcess::finish() {
    close_stdin();
    (void)read_until([](const std::string&, const std::string&) { return false; },
                     std::chrono::minutes(2));
    int status = 0;
    const pid_t pid = std::exchange(pid_, -1);
    if (pid > 0 && (out_ || err_)) ::kill(pid, SIGKILL);  // hung: its result is a failure
    out_.reset();
    err_.reset();
    // A failed wait stores -1, whose low seven bits are not 0, so WIFEXITED is false and the code
    // becomes -1, as for a signal.
    if (pid > 0 && retry_eintr([&] { return ::waitpid(pid, &status, 0); }) != pid) status = -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {code, std::move(out_text_), std::move(err_text_)};
}

Finished run_demo(const std::vector<std::string>& args, const Environment& environment) {
    DemoProcess process(args, environment);
    return process.finish();
}

}  // namespace torvik::demo
