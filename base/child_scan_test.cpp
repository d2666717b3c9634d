#include "base/child_scan.hpp"

#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torvik {
namespace {

using test_support::ChildCommand;
using test_support::ChildProcess;

constexpr auto limit = std::chrono::seconds(30);

struct Scan {
    const char* name;
    std::vector<ProcessEntry> (*list)();
};

void PrintTo(const Scan& scan, std::ostream* out) { *out << scan.name; }

std::optional<ProcessEntry> entry_of(const std::vector<ProcessEntry>& entries, pid_t pid) {
    for (const ProcessEntry& entry : entries)
        if (entry.pid == pid) return entry;
    return std::nullopt;
}

// `sleep 600` in a process group of its own; killed and reaped when released.
std::unique_ptr<ChildProcess> idle_child() {
    return std::make_unique<ChildProcess>(ChildCommand{.program = "/bin/sleep",
                                                       .args = {"600"},
                                                       .out = test_support::Output::file,
                                                       .err = test_support::Output::file,
                                                       .out_file = "/dev/null",
                                                       .err_file = "/dev/null",
                                                       .own_group = true});
}

// A shell in a group of its own that starts `sleep 600` in the background, prints its pid and
// waits. Its whole group is killed when released.
class Starter {
public:
    Starter()
        : shell_(ChildCommand{.program = "/bin/sh",
                              .args = {"-c", "sleep 600 & echo $!; wait"},
                              .own_group = true}) {
        EXPECT_TRUE(shell_.read_until(
            [](const std::string& out, const std::string&) { return out.find('\n') != out.npos; },
            limit));
        started_ = static_cast<pid_t>(std::atol(shell_.out().c_str()));
    }
    Starter(const Starter&) = delete;
    Starter& operator=(const Starter&) = delete;
    ~Starter() {
        ::kill(-shell_.pid(), SIGKILL);
        // Once the shell has ended, the background process is a child of this process if it
        // came back to it: then it is reaped here (else waitpid fails at once).
        if (shell_ended_) (void)::waitpid(started_, nullptr, 0);
    }

    pid_t shell() const { return shell_.pid(); }
    pid_t started() const { return started_; }
    // Kills the shell alone and reaps it; what it started is then re-parented.
    void end_shell() {
        shell_.send_signal(SIGKILL);
        ASSERT_TRUE(shell_.reap_within(limit));
        shell_ended_ = true;
    }

private:
    ChildProcess shell_;
    pid_t started_ = -1;
    bool shell_ended_ = false;
};

// Makes this process the subreaper of what its children leave behind, or not, while it
// lives, then restores what it was.
class Subreaper {
public:
    explicit Subreaper(bool on) {
        EXPECT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &was_, 0, 0, 0), 0);
        EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0, 0, 0, 0), 0);
    }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
    ~Subreaper() { (void)::prctl(PR_SET_CHILD_SUBREAPER, was_, 0, 0, 0); }

private:
    int was_ = 0;
};

// Waits until the thread `tid` of this process is gone from /proc.
void wait_until_gone(pid_t tid) {
    const auto path = "/proc/self/task/" + std::to_string(tid);
    const auto ends = std::chrono::steady_clock::now() + limit;
    while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < ends)
        std::this_thread::yield();
    ASSERT_FALSE(std::filesystem::exists(path));
}

class ChildScan : public testing::TestWithParam<Scan> {};

TEST_P(ChildScan, ListsAChildOfTheMainThreadWithItsGroupUntilItIsReaped) {
    auto child = idle_child();
    const pid_t pid = child->pid();
    const std::optional<ProcessEntry> entry = entry_of(GetParam().list(), pid);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->group, pid);
    EXPECT_NE(entry->state, 'Z');
    child.reset();
    EXPECT_FALSE(entry_of(GetParam().list(), pid));
}

TEST_P(ChildScan, ListsAChildWhoseThreadHasExited) {
    std::unique_ptr<ChildProcess> child;
    pid_t tid = 0;
    std::thread([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        child = idle_child();
    }).join();
    wait_until_gone(tid);
    EXPECT_TRUE(entry_of(GetParam().list(), child->pid()));
}

TEST_P(ChildScan, ListsAGrandchildThatCameBackToThisProcessAsSubreaper) {
    const Subreaper subreaper(true);
    Starter starter;
    EXPECT_FALSE(entry_of(GetParam().list(), starter.started()));  // the shell's child yet
    starter.end_shell();
    const std::optional<ProcessEntry> entry = entry_of(GetParam().list(), starter.started());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->group, starter.shell());  // it kept the shell's group
}

TEST_P(ChildScan, ListsAZombieAsZ) {
    ChildProcess child(ChildCommand{.program = "/bin/true"});
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &ended, WEXITED | WNOWAIT), 0);
    const std::optional<ProcessEntry> entry = entry_of(GetParam().list(), child.pid());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, 'Z');
}

TEST_P(ChildScan, NeverListsAProcessThatIsNotAChild) {
    // A grandchild under its live parent, and one orphaned while this process is no subreaper.
    const Subreaper subreaper(false);
    Starter under_parent;
    Starter orphaned;
    orphaned.end_shell();
    ASSERT_EQ(::kill(orphaned.started(), 0), 0);  // alive, with another parent
    const std::vector<ProcessEntry> children = GetParam().list();
    EXPECT_TRUE(entry_of(children, under_parent.shell()));
    for (const pid_t other : {::getppid(), ::getpid(), under_parent.started(), orphaned.started()})
        EXPECT_FALSE(entry_of(children, other)) << other;
}

// Threads that start a child each and exit while the scans run: each scan lists every child
// whose start had ended before it began, wherever the kernel moves it meanwhile.
TEST_P(ChildScan, ListsEveryChildWhileTheThreadsThatStartedThemExit) {
    constexpr int batches = 16;
    constexpr int per_batch = 32;
    std::mutex lock;
    std::vector<std::unique_ptr<ChildProcess>> children;
    std::atomic<int> batches_done = 0;
    std::thread starter([&] {
        for (int batch = 0; batch < batches; ++batch) {
            std::vector<std::thread> threads;
            for (int i = 0; i < per_batch; ++i)
                threads.emplace_back([&] {
                    auto child = idle_child();
                    const std::lock_guard hold(lock);
                    children.push_back(std::move(child));
                });
            for (std::thread& thread : threads) thread.join();
            ++batches_done;
        }
    });
    int missed = 0;
    while (batches_done < batches) {
        std::vector<pid_t> before;
        {
            const std::lock_guard hold(lock);
            for (const auto& child : children) before.push_back(child->pid());
        }
        const std::vector<ProcessEntry> listed = GetParam().list();
        for (const pid_t pid : before) missed += !entry_of(listed, pid);
    }
    starter.join();
    EXPECT_EQ(missed, 0);
}

INSTANTIATE_TEST_SUITE_P(Scans, ChildScan,
                         testing::Values(Scan{"children_files", children_of_this_process},
                                         Scan{"full_scan", children_by_full_scan}),
                         [](const testing::TestParamInfo<Scan>& info) { return info.param.name; });

// The read calls of this process so far, of all its threads.
long read_calls() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        long value = 0;
        io >> value;
        if (key == "syscr:") return value;
    }
    return -1;
}

TEST(ChildScanCost, ReadsOnlyTheChildrenNotEveryProcessOfTheMachine) {
    if (read_calls() < 0) GTEST_SKIP() << "no /proc/self/io";
    // Processes that are not children of this process, however idle the machine is else.
    constexpr int others = 64;
    ChildProcess shell(ChildCommand{.program = "/bin/sh",
                                    .args = {"-c", "for i in $(seq " + std::to_string(others) +
                                                       "); do sleep 600 & done; "
                                                       "echo started; wait"},
                                    .own_group = true});
    struct GroupKill {
        pid_t group;
        ~GroupKill() { ::kill(-group, SIGKILL); }
    } const ends{shell.pid()};
    ASSERT_TRUE(shell.read_until(
        [](const std::string& out, const std::string&) { return out.find('\n') != out.npos; },
        limit));
    auto child = idle_child();
    const long before = read_calls();
    const std::vector<ProcessEntry> children = children_of_this_process();
    const long reads = read_calls() - before;
    EXPECT_TRUE(entry_of(children, child->pid()));
    EXPECT_LT(reads, others) << "a scan that reads every process reads at least one stat file "
                                "of each";
}

}  // namespace
}  // namespace torvik
