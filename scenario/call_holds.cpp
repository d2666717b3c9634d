/*
 * Ties a run's schedule to the supervisor that carries out its holds. The schedule is translated
 * into a plan when the run begins, each call is then spawned held and registered under its label,
 * and that label later leads from a reaped call back to the supervisor's id for it. Without a
 * supervisor the methods do nothing or return an empty value, so callers can use them
 * unconditionally. At the end the supervisor's notices are put into words for the log, which must
 * outlive this object.
 */
#include "scenario/call_holds.hpp"

#include "process/held_spawn.hpp"
#include "scenario/run_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace torvik {

namespace {

HoldsHere probe() {
    const char* forced = std::getenv("TORVIK_NO_HOLDS");
    // Exactly "1" turns the holds off; "0" or an empty value goes on to the real probe.
    if (forced != nullptr && std::string_view(forced) == "1")
        return {false, "TORVIK_NO_HOLDS=1 is set"};
    const HoldAvailability& probed = holds_available();
    return {probed.available, probed.reason};
}

// The bound caps the hold whatever its trigger. The listener and the hook check name each other: a
// hook-check hold with other_exit waits for the exit of "listener". A send hold with other_exit
// waits for a point of "listener" instead, and with other_point it names no call.
PlannedHold planned(const ScheduledHold& hold) {
    PlannedHold plan{
        .call = std::string(call_label(hold.call)), .point = hold.point, .longest = hold.bound};
    const bool send = hold.call == HoldCall::send;
    const std::string other(
        call_label(hold.call == HoldCall::listener ? HoldCall::hook_check : HoldCall::listener));
    switch (hold.trigger) {
    case HoldTrigger::bound: plan.until = HoldUntil::time; break;
    case HoldTrigger::other_exit:
        // The send's racer does not exit while the send runs: its next hold point instead.
        plan.until = send ? HoldUntil::other_point : HoldUntil::other_exit;
        plan.other = other;
        break;
    case HoldTrigger::other_point:
        plan.until = HoldUntil::other_point;
        if (!send) plan.other = other;
        break;
    }
    return plan;
}

}  // namespace

// The first call fixes the answer for the whole process: a later change to the environment is not
// seen.
const HoldsHere& holds_here() {
    static const HoldsHere here = probe();
    return here;
}

NoticeWords notice_words(const HoldNotice& notice) {
    // "listener" -> "the listener's", "hook-check" -> "the hook check's"
    std::string whose = "the " + notice.call + "'s";
    std::replace(whose.begin(), whose.end(), '-', ' ');
    switch (notice.kind) {
    case HoldNoticeKind::unreadable:
        return {notice.system_call + ": the call's memory could not be read within " +
                    std::to_string(memory_read_bound.count()) + " ms: not held",
                {}};
    case HoldNoticeKind::classifying_ended:
        return {std::to_string(max_stuck_readers) + " reads of the calls' memory waited over " +
                    std::to_string(memory_read_bound.count()) +
                    " ms: from here on no call of this run is held or counted",
                {}};
    case HoldNoticeKind::own_listener:
        return {
            "seccomp() with a new listener: the kernel refuses it (EBUSY), for torvik's "
            "holds hold the one listener of its filter chain",
            whose +
                " seccomp() with a new listener failed (EBUSY): torvik's holds hold the one "
                "listener of its filter chain, and a plim that installs a seccomp listener of "
                "its own cannot run under them; explore without holds with "
                "TORVIK_NO_HOLDS=1"};
    case HoldNoticeKind::other_abi:
        return {notice.system_call + " through the " + notice.abi +
                    " ABI: not held (torvik reads the system calls of the x86_64 ABI only); "
                    "neither are the call's other " +
                    notice.abi + " calls",
                whose + " system calls through the " + notice.abi +
                    " ABI were not held (torvik holds x86_64 calls only): the exploration did "
                    "not reach them"};
    }
    return {};
}

// The report must be taken before the reset, which destroys its source. A moved-from object has no
// supervisor and returns at once, so the notices are logged once. An exception from the logging
// must not leave a destructor, as that would end the process.
CallHolds::~CallHolds() {
    if (!supervisor_) return;
    const HoldReport report = supervisor_->report();
    supervisor_.reset();  // everything let go, nothing served any more
    try {
        for (const HoldNotice& notice : report.notices) {
            NoticeWords words = notice_words(notice);
            log_->note(notice.call, std::move(words.timeline), notice.at);
            if (!words.warning.empty()) log_->warn(std::move(words.warning));
        }
    } catch (...) {
        // Out of memory: the record goes without them.
    }
}

CallHolds CallHolds::for_run(const std::optional<Schedule>& schedule,
                             const std::filesystem::path& home, RunLog& log) {
    CallHolds holds;
    holds.log_ = &log;
    // Without a schedule the first test decides, and the machine is not probed.
    if (!schedule || !holds_here().available) return holds;
    HoldPlan plan;
    for (const ScheduledHold& hold : schedule->holds) plan.holds.push_back(planned(hold));
    Result<std::unique_ptr<HoldSupervisor>> started =
        HoldSupervisor::start({.home = home, .plan = std::move(plan), .armed = false});
    // No supervisor (no eventfd left): the run goes on unheld.
    if (started.ok()) holds.supervisor_ = std::move(started).value();
    return holds;
}

// The returned function keeps `this`, so this object must be neither moved nor destroyed while the
// function may still be called. A failed spawn registers nothing; a good one is registered before
// the caller gets the child, so that exited() can find it.
CallStarter CallHolds::starter(std::string label) {
    if (!supervisor_) return {};
    return [this, label = std::move(label)](const Command& command) -> Result<Child> {
        Result<HeldChild> held = Child::spawn_held(command);
        if (!held.ok()) return held.error();
        calls_.emplace_back(label, supervisor_->add(label, std::move(held.value().notifications),
                                                    std::move(held.value().output)));
        return std::move(held.value().child);
    };
}

void CallHolds::arm() {
    if (supervisor_) supervisor_->arm();
}

// The label must be spelled as it was given to starter(); one that was never registered is
// ignored.
void CallHolds::exited(std::string_view label) {
    if (!supervisor_) return;
    for (const auto& [name, id] : calls_)
        if (name == label) supervisor_->exited(id);
}

void CallHolds::release_all() {
    if (supervisor_) supervisor_->release_all();
}

HoldReport CallHolds::report() const { return supervisor_ ? supervisor_->report() : HoldReport{}; }

}  // namespace torvik
