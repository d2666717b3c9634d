// Perturbation: carries out one Schedule while the case runs. A thread of its own stops and
// continues the listener's and the hook check's process groups at the schedule's moments; the
// case tells it when the send and the hook check start and end. Under the fixed schedule (no
// Schedule given) every call does nothing. Whatever happens, finish() and the destructor leave
// no process stopped; a stopped listener is continued within the longest pause (longest_pause
// unless a test gives a shorter one) by the thread itself. Called from the case's thread only.
#pragma once

#include "process/child.hpp"
#include "process/pausable.hpp"
#include "scenario/schedule.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torvik {

class Perturbation {
public:
    using Clock = std::chrono::steady_clock;

    struct Action {
        Clock::time_point at;
        std::string step;  // "listener" or "hook-check"
        std::string what;  // "stopped", "continued", "ran in 12 slices"
    };

    explicit Perturbation(std::optional<Schedule> schedule,
                          Clock::duration longest = longest_pause);
    ~Perturbation();
    Perturbation(const Perturbation&) = delete;
    Perturbation& operator=(const Perturbation&) = delete;

    void before_send(const Child& listener);
    // The send has exited; the hook check starts after pause_before_hook.
    void send_exited(Clock::duration pause_before_hook);
    void hook_started(const Child& hook_check);
    void hook_exited();
    // Continues everything, ends the thread, and gives what it did, in order.
    std::vector<Action> finish();

private:
    struct Paced;
    void run();
    void note(Clock::time_point at, std::string step, std::string what);

    std::optional<Schedule> schedule_;
    Clock::duration longest_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Shared with the thread, under mutex_.
    std::optional<Pausable> listener_;
    std::optional<Pausable> hook_;
    std::optional<Clock::time_point> paused_at_, send_exited_at_, hook_planned_at_, hook_exited_at_;
    bool hook_running_ = false;
    bool finishing_ = false;
    std::vector<Action> actions_;
    std::thread thread_;
};

}  // namespace torvik
