#include "process/strays.hpp"

#include "base/child_scan.hpp"
#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "base/quoted.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace torvik {

namespace {

struct Owned {
    std::mutex lock;
    std::vector<pid_t> pids;
    // The groups of the children owned lately, each led by one of them: a member of such a
    // group was killed with it, and is only slow to die, not a stray.
    std::deque<pid_t> groups;
};

constexpr std::size_t groups_kept = 1024;

Owned& owned() {
    static Owned* const instance = new Owned;  // never destroyed: threads may outlive main
    return *instance;
}

// A stray that dies makes its own children come back: a few rounds take those too.
constexpr int rounds = 20;

}  // namespace

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

void own_child(pid_t pid) {
    const std::lock_guard hold(owned().lock);
    owned().pids.push_back(pid);
    owned().groups.push_back(pid);
    if (owned().groups.size() > groups_kept) owned().groups.pop_front();
}

void disown_child(pid_t pid) {
    const std::lock_guard hold(owned().lock);
    auto& pids = owned().pids;
    if (const auto at = std::find(pids.begin(), pids.end(), pid); at != pids.end()) pids.erase(at);
}

std::vector<Stray> end_strays() {
    std::vector<Stray> strays;
    for (int round = 0; round < rounds; ++round) {
        std::vector<pid_t> found;
        {
            // Under the registry's lock no spawn is between its posix_spawn and own_child.
            const interrupt::Recording recording;
            const std::lock_guard hold(owned().lock);
            const auto& pids = owned().pids;
            const auto& groups = owned().groups;
            for (const ProcessEntry& child : children_of_this_process()) {
                if (std::find(pids.begin(), pids.end(), child.pid) != pids.end()) continue;
                // Unowned and unreaped: the pid is this process's to kill until reaped here.
                if (child.state != 'Z') {
                    if (std::find(groups.begin(), groups.end(), child.group) == groups.end())
                        strays.push_back({child.pid, command_line_of(child.pid)});
                    ::kill(child.pid, SIGKILL);
                }
                found.push_back(child.pid);
            }
        }
        if (found.empty()) break;
        for (const pid_t pid : found) {
            siginfo_t ended{};
            (void)retry_eintr(
                [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED); });
        }
    }
    return strays;
}

std::vector<std::string> stray_warnings(std::string_view call, const std::vector<Stray>& strays) {
    std::vector<std::string> warnings;
    for (const Stray& stray : strays)
        warnings.push_back(
            "process " + std::to_string(stray.pid) + " " + quoted_form(stray.command) +
            " had left its call's process group; it was killed after the " + std::string(call));
    return warnings;
}

}  // namespace torvik
