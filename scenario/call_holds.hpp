// CallHolds: the system-call holds of one explored run. When holds are available, every plim
// call of the run (but the stop) starts under the hold-point filter and is served by one
// HoldSupervisor that carries out the schedule's holds; nothing counts and nothing is held
// until arm() (the send's start), so the settle wait is never disturbed. Without a supervisor
// (the fixed schedule, or no holds here) calls start as plain children. Destroy it only after
// every call it started has been reaped: it lets everything go and stops serving then, and
// puts what the holds could not follow or made fail (the supervisor's notices) on the run's
// timeline and among its warnings, however the case ended. Case's thread only.
#pragma once

#include "base/result.hpp"
#include "process/child.hpp"
#include "process/hold_supervisor.hpp"
#include "scenario/plim_calls.hpp"
#include "scenario/schedule.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik {

struct HoldsHere {
    bool available = false;
    std::string reason;  // why not, in words
};

// Whether an exploration can hold calls on this machine; TORVIK_NO_HOLDS=1 in the
// environment says no (for a test of the fallback). Probed once.
const HoldsHere& holds_here();

// The run record's properties of an explored run with holds: each call's hold points as
// "listener:0112;send:11;hook-check:" (a digit per point, its rank), the holds made as
// "hook-check:3,listener:5" (or empty), and the schedule's depth.
inline constexpr std::string_view hold_points_key = "hold_points";
inline constexpr std::string_view holds_made_key = "holds_made";
inline constexpr std::string_view hold_depth_key = "hold_depth";

// A point's digit in hold_points_key is its rank (HoldPoint::rank: 0 a write to standard
// output, a rename, a link or a removal, ... 4 a listing or a lock), which orders the
// systematic pass, most likely first. A point that a call passes again, a poll's next round, is
// never held: it has no rank.

// A notice of the holds in words: its line on the timeline, and the run's warning, if it makes
// one (empty otherwise).
struct NoticeWords {
    std::string timeline;
    std::string warning;
};
NoticeWords notice_words(const HoldNotice& notice);

class RunLog;  // scenario/run_log.hpp

class CallHolds {
public:
    CallHolds() = default;
    // For a run under `schedule` in `home`, recorded in `log`: a supervisor when the run is
    // explored and holds are available, else none.
    static CallHolds for_run(const std::optional<Schedule>& schedule,
                             const std::filesystem::path& home, RunLog& log);
    ~CallHolds();
    CallHolds(CallHolds&&) = default;
    CallHolds& operator=(CallHolds&&) = delete;

    bool active() const { return supervisor_ != nullptr; }
    // A starter for the call of this label.
    CallStarter starter(std::string label);
    void arm();
    // The call of this label has been reaped.
    void exited(std::string_view label);
    void release_all();
    HoldReport report() const;

private:
    RunLog* log_ = nullptr;
    std::unique_ptr<HoldSupervisor> supervisor_;
    std::vector<std::pair<std::string, HoldSupervisor::CallId>> calls_;
};

}  // namespace torvik
