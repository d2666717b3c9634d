// RunLog: the scenario's side of the run record, which it keeps in the CaseContext that the
// runner handed the case. The case calls it as its steps go; it writes the timeline (offsets
// from the listener's start), the current step for the long-running notice and the interrupt
// line, each call's error output, the counts and which path delivered (as the record's
// properties and its outcome label), and the warnings that do not change the verdict. It
// never fails the case and judges nothing. Case's thread only.
#pragma once

#include "contract/case_context.hpp"
#include "contract/run_record.hpp"
#include "process/child.hpp"
#include "process/hold_supervisor.hpp"
#include "process/output_tail.hpp"
#include "process/strays.hpp"
#include "scenario/hold_summary.hpp"
#include "scenario/listener.hpp"
#include "scenario/perturbation.hpp"
#include "scenario/plim_calls.hpp"
#include "scenario/schedule.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

class RunLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RunLog(CaseContext& context);  // a fresh record for this run
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // The step that runs from now on, for the notice and the interrupt line.
    void begin(std::string_view step);
    // An event at a moment (now by default), kept in the order of the moments.
    void note(std::string_view step, std::string what, Clock::time_point at = Clock::now());
    void warn(std::string text, WarningKind kind = WarningKind::run);
    void error_output(std::string_view call, const OutputTail& tail);

    // The schedule that the runner asked for, drawn from its seed; none: the fixed schedule.
    // From here on the record's ScheduleEffects tell what the schedule did, and as the log ends
    // the record's schedule is named in the words of the run (schedule_words).
    std::optional<Schedule> schedule();
    // The timing steps that took effect, on the timeline and in the ScheduleEffects.
    void perturbed(const std::vector<Perturbation::Action>& actions);
    // The hold points that each call passed from the send's start until everything was let
    // go (`released`), the holds made: the record's properties (hold_points_key and the
    // others) for the reports, and its HoldSummary for the exploration. Once a run: a second
    // call does nothing.
    void held(const HoldReport& report, std::size_t depth, Clock::time_point released);
    // The case failed at `at` (its failure is on its way out).
    void failed(Clock::time_point at);

    // The listener runs from now on: offset 0.
    void listener_started(const Child& listener);
    // The observer to give the listener: records how it ended, however the case ends.
    Listener::Observer listener_observer();

    // The session file about to be read, and the id read from it.
    void reading_session(const std::filesystem::path& file);
    void session(const std::string& session_id);
    void call_started(std::string_view call, const Child& child);
    void call_ended(std::string_view call, const ExitStatus& status, const OutputTail& tail);
    // The stop call runs from `started` on (taken before its spawn): the moment that a late
    // marker is compared with.
    void stop_started(const Child& stop, Clock::time_point started);
    void hook_check(Clock::time_point started, const HookCheckOutcome& outcome);
    // The processes that had left a call's group and were ended after it: each a warning.
    void strays(std::string_view call, const std::vector<Stray>& found);
    // What the calls detached and ended at the run's end, after `call`'s end: a line each.
    void strays(std::string_view call, const std::vector<Detached>& ended);

    // Before the stop call: a listener that has already exited is named, and a listener's exit
    // from now on is one after the stop.
    void before_stop(Child& listener);
    // The exit wait's end: the listener exited, or the deadline passed.
    void exit_wait_ended(bool exited);
    // The final counts, which path delivered, and when the marker reached the stream (first:
    // the offset of its first copy in the stream's text, npos for none).
    void counted(StreamCollector& collector, std::size_t first, std::size_t stream_count,
                 std::size_t hook_count);

    // What the record holds, in the runner's terms: its properties and outcomes.
    static RecordNames record_names();

    // "exited 0", "killed by signal 9".
    static std::string describe(const ExitStatus& status);

private:
    // The hold points that `call` passed before `released` on the timeline (the first few, any
    // held one, and a line for the rest); their ranks, in the order passed.
    std::vector<int> passed_points(const CallRecord& call, Clock::time_point released);

    // A step of the schedule that took effect, in the record's ScheduleEffects.
    void done(Clock::time_point at, std::string words);

    RunRecord& record_;
    RunPlan plan_;
    std::optional<Schedule> drawn_;
    bool held_ = false;
    int unwinding_ = std::uncaught_exceptions();  // at the log's start
    Clock::time_point start_;
    std::optional<Clock::time_point> stop_called_;
    Clock::time_point hook_exited_{};
    bool stopping_ = false;      // the stop call has run: the listener should exit now
    bool exited_early_ = false;  // it had exited by itself before the stop
};

}  // namespace torvik
