#include "base/interrupt.hpp"

#include "base/activity.hpp"
#include "base/child_scan.hpp"
#include "base/fd.hpp"
#include "base/leftovers.hpp"
#include "base/pinned_directory.hpp"
#include "base/tree_removal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace torvik::interrupt {

namespace {

// How many groups of children recorded lately the stray hunt remembers: a member of one was
// killed with its group, and is only slow to die, not a stray.
constexpr std::size_t groups_kept = 1024;

struct Registry {
    std::mutex lock;
    std::vector<pid_t> children;     // each the leader of its own process group, until reaped
    std::vector<pid_t> terminating;  // those of them that end by themselves on a signal
    std::array<pid_t, groups_kept> led_groups{};  // a ring of the children's pids, newest at next
    std::size_t next_group = 0;
    std::vector<PinnedDirectory> directories;  // removed through their own descriptors
    int message_fd = STDERR_FILENO;
    // Opened at install and closed for each removal, so that a removal has the descriptors it
    // needs even when the rest of the process has used them all.
    std::array<Fd, removal_descriptors> spares;
    bool keeps_spare = false;
    // Set by the watcher as it begins, before it waits for the registry: the lock alone does
    // not tell which of two waiting threads gets it next.
    std::atomic<bool> watcher_begun = false;
    LastWords last_words = nullptr;
};

Registry& registry() {
    static Registry* const instance =
        new Registry;  // never destroyed: the watcher may outlive main
    return *instance;
}

// Above the standard descriptors even while one of them is closed.
Fd open_spare() {
    Fd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (spare && spare.get() <= STDERR_FILENO)
        spare = Fd(::fcntl(spare.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    return spare;
}

template <class T>
void erase_one(std::vector<T>& items, const T& item) {
    if (const auto at = std::find(items.begin(), items.end(), item); at != items.end())
        items.erase(at);
}

void open_spares(Registry& state) {
    for (Fd& spare : state.spares)
        if (!spare) spare = open_spare();
}

template <class Items>
bool contains(const Items& items, pid_t pid) {
    return std::find(std::begin(items), std::end(items), pid) != std::end(items);
}

// Kills a live child that is not recorded, with the group it leads when that is neither a
// recorded child's (which ends with its child) nor this process's own, and names it unless it
// is a member of a group known here (a recorded child's, or one killed in this hunt).
void end_stray(const Registry& state, const ProcessEntry& child, std::vector<Stray>& strays,
               std::vector<pid_t>& groups) {
    if (!contains(state.led_groups, child.group) && !contains(groups, child.group))
        strays.push_back({child.pid, command_line_of(child.pid), child.group});
    if (child.group > 0 && child.group != ::getpgrp() && !contains(state.children, child.group)) {
        ::kill(-child.group, SIGKILL);
        if (!contains(groups, child.group)) groups.push_back(child.group);
    }
    ::kill(child.pid, SIGKILL);
}

// One look of the stray hunt, with the registry held: every child of this process that is not
// recorded is ended, and reaped once it has died. True when the look found a child it had not
// seen before.
bool look_for_strays(Registry& state, std::vector<Stray>& strays, std::vector<pid_t>& killed,
                     std::vector<pid_t>& groups) {
    bool found = false;
    for (const ProcessEntry& child : children_of_this_process()) {
        if (contains(state.children, child.pid) || contains(killed, child.pid)) continue;
        found = true;
        killed.push_back(child.pid);  // unrecorded and unreaped: this process's to kill
        if (child.state != 'Z') end_stray(state, child, strays, groups);  // else only reaped
    }
    std::erase_if(killed, [](pid_t pid) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        return reaped == pid || (reaped < 0 && errno != EINTR);
    });
    return found;
}

// Whether the hunt takes the registry for each look (and lets go of it while it waits for the
// killed to die), or runs under the watcher, which holds it for good.
enum class Held { by_round, for_good };

// What comes back to this process as the subreaper of its calls (a process that left its call's
// group) is killed and reaped within stray_reap_ms. A killed process is not gone at once, and
// what it started comes back to this process as it dies: the looks go on until one finds
// nothing new with every killed process reaped.
std::vector<Stray> hunt_strays(Registry& state, Held held) {
    std::vector<Stray> strays;
    std::vector<pid_t> killed;
    std::vector<pid_t> groups;
    const auto reap_ends =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(stray_reap_ms);
    for (;;) {
        std::unique_lock hold(state.lock, std::defer_lock);
        if (held == Held::by_round) hold.lock();
        const bool found = look_for_strays(state, strays, killed, groups);
        if (hold.owns_lock()) hold.unlock();
        if ((!found && killed.empty()) || std::chrono::steady_clock::now() >= reap_ends) break;
        if (!killed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return strays;
}

}  // namespace

// Every signal that would end the process by default and can be caught, but SIGPIPE (ignored,
// so that a write to a child that has gone is an error) and those that report a fault of this
// process (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS), which are its own and must
// keep their effect: a plim (or anyone) that sends one of the others must not leave the home
// and the listener behind. The real-time signals glibc keeps for itself lie below SIGRTMIN.
sigset_t interrupt_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL})
        sigaddset(&signals, signal_number);
#ifdef SIGSTKFLT  // not on every architecture
    sigaddset(&signals, SIGSTKFLT);
#endif
#ifdef SIGPWR
    sigaddset(&signals, SIGPWR);
#endif
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        sigaddset(&signals, signal_number);
    return signals;
}

// SIGINT, ..., SIGRTMIN+3.
std::string signal_name(int signal_number) {
    if (const char* abbreviation = sigabbrev_np(signal_number); abbreviation != nullptr)
        return std::string("SIG") + abbreviation;
    return "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
}

namespace {

// The keeper that waits for this process, and the signal its death sends here; none before
// expect_keeper.
std::atomic<pid_t> keeper_pid = 0;
std::atomic<int> keeper_signal = 0;

// With the registry held. The directory is removed through the descriptor pinned when it was
// made; whatever now stands at its path is never entered.
Status remove_recorded(Registry& state, PinnedDirectory& directory) {
    for (Fd& spare : state.spares) spare.reset();
    const std::filesystem::path path = directory.path();
    Status removed = directory.remove();
    if (state.keeps_spare) open_spares(state);
    if (removed.ok()) leftovers::forget(path);
    return removed;
}

std::string not_removed(const std::filesystem::path& path, const Error& error) {
    return "could not remove " + path.string() + ": " + error.render();
}

// True when every one of `pids` is a stopped child of this process (SIGSTOP, or a terminal's
// stop): such a copy of this program cannot hand on a signal or clean up, so the grace is not
// waited out for it.
bool all_stopped(const std::vector<pid_t>& pids) {
    try {
        const std::vector<ProcessEntry> children = children_of_this_process();
        return std::all_of(pids.begin(), pids.end(), [&](pid_t pid) {
            return std::any_of(children.begin(), children.end(), [pid](const ProcessEntry& child) {
                return child.pid == pid && child.state == 'T';
            });
        });
    } catch (...) {
        return false;  // out of memory: the grace is waited out
    }
}

// The watcher's first words: the signal, or the keeper's end, and the step the run was in.
std::string interrupt_line(int signal_number) {
    // The keeper's death comes as its signal, and leaves this process with another parent.
    const bool keeper_ended =
        keeper_pid != 0 && signal_number == keeper_signal && ::getppid() != keeper_pid;
    std::string line = "torvik: ";
    try {
        line += keeper_ended ? "its keeper process " + std::to_string(keeper_pid) +
                                   " ended (killed?): the run ends"
                             : "interrupted by " + signal_name(signal_number);
        // The step first, then the clock: a step that begins in between never reads as
        // running for a negative time.
        const activity::Current current = activity::current();
        const std::string step = activity::describe(current, std::chrono::steady_clock::now());
        if (!step.empty()) line += " during " + step;
    } catch (...) {
        // Out of memory: the line goes without the step.
    }
    return line;
}

// With the registry held for good: ends every recorded child with its whole group (what the
// child started dies with it, and a member that was stopped dies too; the child is at most a
// zombie until reaped here, so its pid still names the group), then the strays. Copies of this
// program hand on the signal and clean up after themselves; those that have not ended within
// the grace are killed with the rest. Gives how many were stopped.
std::size_t end_children(Registry& state, int signal_number) {
    std::size_t stopped = 0;
    for (const pid_t pid : state.terminating) ::kill(pid, signal_number);
    const auto grace_ends =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(terminate_grace_ms);
    while (!state.terminating.empty() && std::chrono::steady_clock::now() < grace_ends) {
        for (const pid_t pid : std::vector(state.terminating)) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) continue;
            erase_one(state.terminating, pid);
            erase_one(state.children, pid);
            ++stopped;
        }
        if (all_stopped(state.terminating)) break;  // none of them can end by itself
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const pid_t pid : state.children) ::kill(-pid, SIGKILL);
    for (const pid_t pid : state.children) {
        int status = 0;
        if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) == pid && WIFSIGNALED(status) &&
            WTERMSIG(status) == SIGKILL)
            ++stopped;  // a child that had exited by itself was not stopped
    }
    state.children.clear();  // reaped: their groups stay known to the hunt
    try {
        stopped += hunt_strays(state, Held::for_good).size();
    } catch (...) {
        // Out of memory: the strays outlive the run.
    }
    return stopped;
}

// With the registry held for good: removes every recorded directory and says what it did.
std::string remove_directories(Registry& state) {
    std::size_t removed = 0;
    std::string failures;
    for (PinnedDirectory& directory : state.directories) {
        const std::filesystem::path path = directory.path();
        const Status done = remove_recorded(state, directory);
        if (done.ok())
            ++removed;
        else
            failures += "; " + not_removed(path, done.error());
    }
    return (removed == 0 && failures.empty()
                ? std::string("no directory was left to remove")
                : "removed " + std::to_string(removed) + " directory(ies)") +
           failures;
}

[[noreturn]] void end_run(int signal_number) {
    std::string line = interrupt_line(signal_number);
    Registry& state = registry();
    state.watcher_begun = true;
    state.lock.lock();  // held until the process ends: nothing new is recorded or forgotten
    const std::size_t stopped = end_children(state, signal_number);
    try {
        line += "; stopped " + std::to_string(stopped) + " child process(es), " +
                remove_directories(state) + "\n";
        (void)write_all(state.message_fd, line);
    } catch (...) {
        // Out of memory: the exit status still tells what happened.
    }
    if (state.last_words != nullptr) {
        std::string_view words = line;
        if (words.starts_with("torvik: ")) words.remove_prefix(8);
        if (words.ends_with('\n')) words.remove_suffix(1);
        state.last_words(signal_number, words);
    }
    leftovers::close_all();
    ::_exit(128 + signal_number);
}

}  // namespace

std::vector<Stray> end_strays() { return hunt_strays(registry(), Held::by_round); }

std::vector<Stray> reap_strays() {
    Registry& state = registry();
    const std::lock_guard hold(state.lock);
    std::vector<Stray> living;
    for (const ProcessEntry& child : children_of_this_process()) {
        if (contains(state.children, child.pid)) continue;
        if (child.state == 'Z') {
            int status = 0;
            (void)::waitpid(child.pid, &status, WNOHANG);
        } else if (!contains(state.led_groups, child.group) ||
                   contains(state.children, child.group)) {
            living.push_back({child.pid, command_line_of(child.pid), child.group});
        }
    }
    return living;
}

void expect_keeper(pid_t keeper, int death_signal) {
    keeper_signal = death_signal;
    keeper_pid = keeper;
}

void reserve_descriptor() {
    Registry& state = registry();
    const std::lock_guard hold(state.lock);
    open_spares(state);
    state.keeps_spare = true;
}

void install(int message_fd) {
    reserve_descriptor();
    {
        Registry& state = registry();
        const std::lock_guard hold(state.lock);
        state.message_fd = message_fd;
    }
    const sigset_t signals = interrupt_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        std::thread([signals] {
            int signal_number = 0;
            while (::sigwait(&signals, &signal_number) != 0) {
            }
            end_run(signal_number);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the signals keep their default effect, and the run goes on.
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

void close_registry() {
    Registry& state = registry();
    state.lock.lock();
    if (!state.watcher_begun) {  // held for good: the process ends by itself
        leftovers::close_all();
        return;
    }
    state.lock.unlock();
    for (;;) ::pause();  // the watcher ends the process
}

void set_last_words(LastWords words) {
    const std::lock_guard lock(registry().lock);
    registry().last_words = words;
}

Recording::Recording() {
    Registry& state = registry();
    state.lock.lock();
    try {
        // Room first: recording after the act must not fail.
        state.children.reserve(state.children.size() + 1);
        state.directories.reserve(state.directories.size() + 1);
        state.terminating.reserve(state.terminating.size() + 1);
    } catch (...) {
        state.lock.unlock();
        throw;
    }
}
Recording::~Recording() { registry().lock.unlock(); }

void Recording::child(pid_t pid, Ending ending) const {
    Registry& state = registry();
    state.children.push_back(pid);
    if (ending == Ending::terminate) state.terminating.push_back(pid);
    state.led_groups[state.next_group] = pid;
    state.next_group = (state.next_group + 1) % groups_kept;
}

void Recording::directory(PinnedDirectory directory) const {
    leftovers::record(directory.path(), directory.identity());  // should this run be killed
    registry().directories.push_back(std::move(directory));
}

Status Recording::remove_directory(const std::filesystem::path& path) const {
    Registry& state = registry();
    const auto recorded =
        std::find_if(state.directories.begin(), state.directories.end(),
                     [&](const PinnedDirectory& directory) { return directory.path() == path; });
    if (recorded == state.directories.end()) return ok_status();
    Status removed = remove_recorded(state, *recorded);
    // Forgotten either way: what could not be removed now is left, and named by the caller,
    // rather than kept open for an interrupt that would find it no different.
    state.directories.erase(recorded);
    return removed;
}

Status remove_directory(const std::filesystem::path& path) {
    const Recording hold;
    Status removed = hold.remove_directory(path);
    if (!removed.ok()) {
        try {
            (void)write_all(registry().message_fd,
                            "torvik: " + not_removed(path, removed.error()) + "\n");
        } catch (...) {
            // Out of memory: the caller has the error.
        }
    }
    return removed;
}

int signal_group(pid_t pid, int signal_number) {
    const std::lock_guard hold(registry().lock);
    if (!contains(registry().children, pid)) return ESRCH;
    return ::kill(-pid, signal_number) == 0 ? 0 : errno;
}

int signal_child(pid_t pid, int signal_number) {
    const std::lock_guard hold(registry().lock);
    if (!contains(registry().children, pid)) return ESRCH;
    return ::kill(pid, signal_number) == 0 ? 0 : errno;
}

Result<int> reap_child(pid_t pid) {
    Registry& state = registry();
    const std::lock_guard hold(state.lock);
    if (!contains(state.children, pid)) return Error::os(ECHILD);
    (void)::kill(-pid, SIGKILL);
    int wait_status = 0;
    if (retry_eintr([&] { return ::waitpid(pid, &wait_status, 0); }) < 0) return Error::last_os();
    erase_one(state.children, pid);
    erase_one(state.terminating, pid);
    return wait_status;
}

}  // namespace torvik::interrupt
