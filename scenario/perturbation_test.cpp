#include "scenario/perturbation.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace torvik {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/<pid>/stat: 'T' while stopped.
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A shell in a group of its own with a sleeping child of its own, like a listener that runs
// its work in a subprocess; the child's pid is the shell's first line.
struct Family {
    Family() {
        Command command{.program = "/bin/sh", .args = {"-c", "sleep 30 & echo $!; wait"}};
        command.out = Stdio::piped;
        leader.emplace(std::move(Child::spawn(command)).value());
        Fd out = *leader->take_stdout();
        std::string line;
        char c;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
        member = std::stoi(line);
    }
    ~Family() {
        ::kill(-leader->pid(), SIGKILL);  // the test's own group
        (void)leader->wait();
    }
    // A signal takes effect a moment after it is sent: each waits up to a second for its state.
    bool stopped() const { return eventually('T', true); }
    bool running() const { return eventually('T', false); }
    bool eventually(char state, bool in_it) const {
        for (int i = 0; i < 1000; ++i) {
            if ((state_of(leader->pid()) == state) == in_it && (state_of(member) == state) == in_it)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    std::optional<Child> leader;
    pid_t member = -1;
};

Schedule paused(bool after_hook, std::chrono::microseconds release) {
    Schedule s;
    s.pause_listener = true;
    s.release_after_hook = after_hook;
    s.release = release;
    return s;
}

TEST(Perturbation, FixedScheduleTouchesNothing) {
    Family family;
    Perturbation none{std::nullopt};
    none.before_send(*family.leader);
    EXPECT_TRUE(family.running());
    EXPECT_TRUE(none.finish().empty());
}

TEST(Perturbation, StopsTheWholeGroupUntilTheHookCheckHasExited) {
    Family family;
    Perturbation perturbation(paused(true, 0us));
    perturbation.before_send(*family.leader);
    EXPECT_TRUE(family.stopped());
    perturbation.send_exited(50ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(family.stopped()) << "continued before the hook check ran";
    perturbation.hook_exited();
    EXPECT_TRUE(family.running());
    const auto actions = perturbation.finish();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].what, "stopped (its process group)");
    EXPECT_EQ(actions[1].what, "continued");
}

// However the case ends, and whatever the case fails to say, nothing stays stopped: the
// thread continues the listener within the longest pause, and the end continues it at once.
TEST(Perturbation, NothingStaysStopped) {
    {
        Family family;
        {
            Perturbation perturbation(paused(true, 0us));
            perturbation.before_send(*family.leader);
            EXPECT_TRUE(family.stopped());
        }  // the case failed during the send
        EXPECT_TRUE(family.running());
    }
    {
        // A shorter bound stands in for longest_pause: the thread keeps it all the same.
        constexpr auto longest = 50ms;
        Family family;
        Perturbation perturbation(paused(true, 0us), longest);
        perturbation.before_send(*family.leader);  // a send that waits for the listener
        EXPECT_TRUE(family.stopped());
        std::this_thread::sleep_for(longest);
        EXPECT_TRUE(family.running()) << "held past the longest pause";
    }
}

TEST(Perturbation, PacesTheHookCheckWhileItRuns) {
    Family listener;
    Family hook;
    Schedule s;
    s.hook_slices = {100us, 4ms};
    Perturbation perturbation(s);
    perturbation.before_send(*listener.leader);
    perturbation.send_exited(50ms);
    perturbation.hook_started(*hook.leader);
    bool seen_stopped = false;
    for (int i = 0; i < 200 && !seen_stopped; ++i) {
        seen_stopped = state_of(hook.leader->pid()) == 'T';
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(seen_stopped);
    perturbation.hook_exited();
    bool resumed = false;
    for (int i = 0; i < 1000 && !resumed; ++i, std::this_thread::sleep_for(1ms))
        resumed = state_of(hook.leader->pid()) != 'T';
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(listener.running());
    const auto actions = perturbation.finish();
    ASSERT_FALSE(actions.empty());
    EXPECT_TRUE(actions.back().what.starts_with("ran in ")) << actions.back().what;
}

}  // namespace
}  // namespace torvik
