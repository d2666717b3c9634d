/*
 * Carries out a drawn schedule on the live processes. The caller reports the moments of the run,
 * and a worker thread, started by before_send, stops and continues the listener and the hook check
 * at times derived from them. Both sides share the moments, the process handles and the actions
 * under mutex_, and each report wakes the worker to work out its next deadline anew. before_send
 * has to come first; finish ends the worker, which continues what it still has stopped, and hands
 * over the actions in time order. Without a schedule the calls do nothing.
 */
#include "scenario/perturbation.hpp"

#include <algorithm>
#include <utility>

namespace torvik {

// A process run in slices: stopped and continued in turn, counted.
struct Perturbation::Paced {
    Slices slices;
    bool stopped = false;
    Clock::time_point next{};
    int cycles = 0;
    Clock::time_point first_stop{};  // of the first cycle: when the slices took effect

    // Toggles when its moment has come; gives the next moment.
    Clock::time_point step(const Pausable& target, Clock::time_point now) {
        if (now >= next) {
            stopped = !stopped;
            if (stopped) {
                (void)target.stop();
                // Cycles count stops, not continuations, and only the first stop sets first_stop.
                if (cycles++ == 0) first_stop = now;
            } else {
                (void)target.resume();
            }
            // Counted from now, not from the planned moment, so a late wake-up shifts the later
            // slices instead of making them catch up in a burst.
            next = now + (stopped ? slices.stop : slices.run);
        }
        return next;
    }
    void settle(const Pausable& target) {
        if (stopped) (void)target.resume();
        stopped = false;
    }
};

Perturbation::Perturbation(std::optional<Schedule> schedule, Clock::duration longest)
    : schedule_(std::move(schedule)), longest_(longest) {}

// Also covers a case that leaves by an exception: destroying a std::thread that is still joinable
// would end the program.
Perturbation::~Perturbation() { (void)finish(); }

void Perturbation::before_send(const Child& listener) {
    if (!schedule_) return;
    {
        const std::lock_guard hold(mutex_);
        listener_ = listener.pausable(Pausable::Reach::group);
        // The stop is made here, not on the worker, so it has been requested before the caller
        // goes on to the send. paused_at_ is set only when it succeeded, and tells run() that
        // there is something to release.
        if (schedule_->pause_listener && listener_->stop().ok()) {
            paused_at_ = Clock::now();
            actions_.push_back({*paused_at_, "listener", "stopped (its process group)"});
        }
    }
    thread_ = std::thread([this] { run(); });
}

void Perturbation::send_exited(Clock::duration pause_before_hook) {
    if (!schedule_) return;
    const std::lock_guard hold(mutex_);
    send_exited_at_ = Clock::now();
    // The release is timed from this planned start, not from hook_started(), so it does not depend
    // on how long starting the hook check takes.
    hook_planned_at_ = *send_exited_at_ + pause_before_hook;
    wake_.notify_one();
}

void Perturbation::hook_started(const Child& hook_check) {
    if (!schedule_) return;
    const std::lock_guard hold(mutex_);
    hook_ = hook_check.pausable(Pausable::Reach::process);
    hook_running_ = true;
    wake_.notify_one();
}

void Perturbation::hook_exited() {
    if (!schedule_) return;
    const std::lock_guard hold(mutex_);
    hook_running_ = false;
    hook_exited_at_ = Clock::now();
    wake_.notify_one();
}

std::vector<Perturbation::Action> Perturbation::finish() {
    // True without a schedule and after an earlier finish(), which lets the destructor call it
    // again.
    if (!thread_.joinable()) return {};
    {
        const std::lock_guard hold(mutex_);
        // Set under the mutex, so the worker cannot miss it between its check and its wait. The
        // join comes after the lock is given up, since the worker needs the mutex to wake.
        finishing_ = true;
        wake_.notify_one();
    }
    thread_.join();
    // Slices are noted last but dated at their first stop, so the actions are not yet in order.
    std::sort(actions_.begin(), actions_.end(),
              [](const Action& a, const Action& b) { return a.at < b.at; });
    return std::move(actions_);
}

void Perturbation::note(Clock::time_point at, std::string step, std::string what) {
    actions_.push_back({at, std::move(step), std::move(what)});
}

void Perturbation::run() {
    std::unique_lock lock(mutex_);
    const Schedule& schedule = *schedule_;
    bool held = paused_at_.has_value();
    std::optional<Clock::time_point> released_at;
    Paced listener_pace{schedule.listener_slices};
    Paced hook_pace{schedule.hook_slices};
    bool hook_paced = false;

    // The lock is given up only while waiting. Each pass works everything out afresh, so a
    // spurious wake-up does no harm.
    while (!finishing_) {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        if (held) {
            // An upper limit on the stop, should the awaited moment not come. With
            // release_after_hook, a release of 4 ms and a hook exit at 300 ms, due is 304 ms
            // unless this limit falls earlier.
            auto due = *paused_at_ + longest_;
            if (schedule.release_after_hook && hook_exited_at_)
                due = std::min(due, *hook_exited_at_ + schedule.release);
            if (!schedule.release_after_hook && hook_planned_at_)
                due = std::min(due, *hook_planned_at_ + schedule.release);
            if (now >= due) {
                (void)listener_->resume();
                note(now, "listener", "continued");
                held = false;
                released_at = now;
                // A released listener runs for a full slice first; one that was never stopped has
                // next at the clock's epoch, so its first step is a stop.
                listener_pace.next = now + schedule.listener_slices.run;
            } else {
                next = due;
            }
        }
        if (!held && listener_ && schedule.listener_slices.on()) {
            // Slices from its release, or from the send's exit when it was never stopped.
            const std::optional<Clock::time_point> from =
                released_at ? released_at : send_exited_at_;
            // Past the span the listener is left running and sets no further deadline.
            if (from && now < *from + schedule.slice_span)
                next = std::min(next, listener_pace.step(*listener_, now));
            else if (from)
                listener_pace.settle(*listener_);
        }
        if (hook_ && schedule.hook_slices.on()) {
            if (hook_running_) {
                if (!hook_paced) hook_pace.next = now + schedule.hook_slices.run;
                hook_paced = true;
                next = std::min(next, hook_pace.step(*hook_, now));
            } else {
                hook_pace.settle(*hook_);
            }
        }
        if (next == Clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, next);
    }
    const auto now = Clock::now();
    // finish() may come before the release was due; without this the listener would stay stopped.
    if (held) {
        (void)listener_->resume();
        note(now, "listener", "continued");
    }
    if (listener_) listener_pace.settle(*listener_);
    if (hook_) hook_pace.settle(*hook_);
    // At the first slice's stop, where they began to take effect.
    if (listener_pace.cycles > 0)
        note(listener_pace.first_stop, "listener",
             "ran in " + std::to_string(listener_pace.cycles) + " slices");
    if (hook_pace.cycles > 0)
        note(hook_pace.first_stop, "hook-check",
             "ran in " + std::to_string(hook_pace.cycles) + " slices");
}

}  // namespace torvik
