#include "base/interrupt.hpp"

#include "base/fd.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace torvik::interrupt {

namespace {

struct Registry {
    std::mutex lock;
    std::vector<pid_t> children;
    std::vector<std::filesystem::path> directories;
};

Registry& registry() {
    static Registry* const instance = new Registry;  // never destroyed: the watcher may outlive main
    return *instance;
}

template <class T>
void erase_one(std::vector<T>& items, const T& item) {
    if (const auto at = std::find(items.begin(), items.end(), item); at != items.end())
        items.erase(at);
}

sigset_t interrupt_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

[[noreturn]] void end_run(int signal_number, int message_fd) {
    Registry& state = registry();
    state.lock.lock();  // held until the process ends: nothing new is recorded or forgotten
    for (const pid_t pid : state.children) ::kill(pid, SIGKILL);
    for (const pid_t pid : state.children)
        retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    try {
        std::error_code ignored;
        for (const auto& directory : state.directories)
            std::filesystem::remove_all(directory, ignored);
        const std::string line = std::string("torvik: interrupted by SIG") +
                                 sigabbrev_np(signal_number) + "; stopped " +
                                 std::to_string(state.children.size()) +
                                 " child process(es), removed " +
                                 std::to_string(state.directories.size()) + " directory(ies)\n";
        (void)write_all(message_fd, line);
    } catch (...) {
        // Out of memory: the exit status still tells what happened.
    }
    ::_exit(128 + signal_number);
}

}  // namespace

void install(int message_fd) {
    const sigset_t signals = interrupt_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        std::thread([signals, message_fd] {
            int signal_number = 0;
            while (::sigwait(&signals, &signal_number) != 0) {
            }
            end_run(signal_number, message_fd);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the signals keep their default effect, and the run goes on.
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

Recording::Recording() {
    Registry& state = registry();
    state.lock.lock();
    try {
        // Room first: recording after the act must not fail.
        state.children.reserve(state.children.size() + 1);
        state.directories.reserve(state.directories.size() + 1);
    } catch (...) {
        state.lock.unlock();
        throw;
    }
}
Recording::~Recording() { registry().lock.unlock(); }

void Recording::child(pid_t pid) const { registry().children.push_back(pid); }

void Recording::directory(const std::filesystem::path& path) const {
    registry().directories.push_back(path);
}

int signal_child(pid_t pid, int signal_number) {
    const std::lock_guard hold(registry().lock);
    const auto& children = registry().children;
    if (std::find(children.begin(), children.end(), pid) == children.end()) return ESRCH;
    return ::kill(pid, signal_number) == 0 ? 0 : errno;
}

int signal_group(pid_t pid, int signal_number) {
    const std::lock_guard hold(registry().lock);
    const auto& children = registry().children;
    if (std::find(children.begin(), children.end(), pid) == children.end()) return ESRCH;
    return ::kill(-pid, signal_number) == 0 ? 0 : errno;
}

void forget_child(pid_t pid) {
    const std::lock_guard hold(registry().lock);
    erase_one(registry().children, pid);
}

void forget_directory(const std::filesystem::path& path) {
    const std::lock_guard hold(registry().lock);
    erase_one(registry().directories, path);
}

}  // namespace torvik::interrupt
