/*
 * Turns what happens during a case into its run record: a timeline, warnings, error tails,
 * properties and the effects of a schedule. The case reports each step as it goes, while actions
 * of the perturbation, holds and the listener's end come in afterwards with their own moments and
 * are sorted into place. Offsets count from start_, which listener_started sets anew. Flags set by
 * before_stop decide how the listener's end is worded, and moments kept by stop_started and
 * hook_check are used by counted, so those calls come first. The destructor completes the
 * schedule's words.
 */
#include "scenario/run_log.hpp"

#include "base/activity.hpp"
#include "base/utf8.hpp"
#include "fixture/cli_path.hpp"
#include "scenario/call_holds.hpp"
#include "scenario/hold_summary.hpp"
#include "scenario/inherited_environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

namespace torvik {

namespace {

std::string marker_count(std::size_t count) {
    return count == 1 ? "1 marker" : std::to_string(count) + " markers";
}

// The record's properties, in the order the reports show them, and its outcomes: which path
// delivered the marker.
constexpr std::string_view delivered_by_key = "delivered_by";
// The order matters to the code too: counted sets the stream count through index 1 and the hook
// count through index 2.
constexpr std::string_view property_names[] = {delivered_by_key, "stream_count", "hook_count"};
// counted picks from these by position: 0 when the stream delivered the marker, 1 when the hook
// check did.
constexpr OutcomeKind outcomes[] = {{"stream", "the stream"}, {"hook", "the hook check"}};

// Hold points of one call in the timeline, at most (and any held one), and points it passed
// again.
constexpr std::size_t shown_points = 24;
constexpr std::size_t shown_again_points = 8;

// "12.3 ms".
std::string milliseconds_text(std::chrono::steady_clock::duration duration) {
    // Cut to whole microseconds first, then shown with one decimal: 12,345 microseconds give "12.3
    // ms".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(micros.count()) / 1000.0);
    return text;
}

// "signal 11 (SIGSEGV)".
std::string signal_words(int signal_number) {
    std::string words = "signal " + std::to_string(signal_number);
    // sigabbrev_np gives the name without its SIG, which is added here, and null for a number it
    // does not know; then the number stands alone.
    if (const char* name = sigabbrev_np(signal_number); name != nullptr)
        words += " (SIG" + std::string(name) + ")";
    return words;
}

// How a reaped process ended, on the timeline: "exited 0", "killed by signal 9 (SIGKILL)".
std::string ending_words(std::optional<int> signal, int code) {
    return signal ? "killed by " + signal_words(*signal) : "exited " + std::to_string(code);
}

}  // namespace

RecordNames RunLog::record_names() {
    return {.properties = property_names, .outcome_verb = "delivered", .outcomes = outcomes};
}

RunLog::RunLog(CaseContext& context)
    : record_(context.record), plan_(context.plan), start_(Clock::now()) {
    // Starts from an empty record and enters every property without a value, so that a case which
    // ends before counted still lists them in order.
    record_ = RunRecord{};
    record_.plim_path = cli_exe_path().string();
    for (const std::string_view name : property_names) record_.set(name, {});
}

RunLog::~RunLog() {
    activity::clear();
    // The destructor also runs while a failure unwinds the stack, where an exception leaving it
    // would end the process.
    try {
        // A failure before the case could take its moment (before its listener ran) has it here.
        ScheduleEffects* effects = schedule_effects(record_);
        // A moment already taken by failed is kept. Otherwise more exceptions in flight than
        // unwinding_ tells that the case is failing now. This comes before schedule_words, which
        // is given the effects with the moment in them.
        if (effects && !effects->failed_at && std::uncaught_exceptions() > unwinding_)
            failed(Clock::now());
        if (effects && drawn_) record_.schedule = schedule_words(*drawn_, *effects);
    } catch (...) {
        // Out of memory: the record keeps the schedule as it was drawn.
    }
}

void RunLog::done(Clock::time_point at, std::string words) {
    // Steps are kept only once schedule or held has stored effects in the record; before that, or
    // in a run with neither, they are dropped.
    ScheduleEffects* kept = schedule_effects(record_);
    if (kept == nullptr) return;
    ScheduleStep step{std::chrono::duration_cast<std::chrono::microseconds>(at - start_),
                      std::move(words)};
    auto& steps = kept->done;
    // Steps may be reported long after they happened, so each is put in by its moment. upper_bound
    // places it behind equal ones: with steps at 10, 20 and 30, a new one at 20 goes between 20
    // and 30, and ties keep the order of the calls.
    const auto later = std::upper_bound(
        steps.begin(), steps.end(), step.at,
        [](std::chrono::microseconds offset, const ScheduleStep& s) { return offset < s.at; });
    steps.insert(later, std::move(step));
}

void RunLog::failed(Clock::time_point at) {
    // A further call replaces the moment, unlike the destructor, which fills it in only when none
    // is there.
    if (ScheduleEffects* kept = schedule_effects(record_))
        kept->failed_at = std::chrono::duration_cast<std::chrono::microseconds>(at - start_);
}

void RunLog::begin(std::string_view step) { activity::begin(step); }

void RunLog::note(std::string_view step, std::string what, Clock::time_point at) {
    TimelineEvent event{std::chrono::duration_cast<std::chrono::microseconds>(at - start_),
                        std::string(step), std::move(what)};
    auto& timeline = record_.timeline;
    // Keeps the timeline sorted as events come in late, such as the perturbation's actions after
    // finish. Events with the same offset stay in the order in which they were noted.
    const auto later = std::upper_bound(
        timeline.begin(), timeline.end(), event.offset,
        [](std::chrono::microseconds offset, const TimelineEvent& e) { return offset < e.offset; });
    timeline.insert(later, std::move(event));
}

void RunLog::warn(std::string text, WarningKind kind) { record_.warn(std::move(text), kind); }

void RunLog::error_output(std::string_view call, const OutputTail& tail) {
    // A call that wrote no error output gets no entry at all.
    if (tail.bytes.empty()) return;
    record_.error_outputs.push_back(
        {std::string(call), decode_utf8_lossy(tail.bytes), tail.truncated});
}

std::optional<Schedule> RunLog::schedule() {
    const std::optional<std::uint64_t> seed = plan_.seed;
    // Without a seed there is no schedule, and a Perturbation given this result does nothing.
    if (!seed) return std::nullopt;
    Schedule drawn = draw_schedule(*seed, holds_here().available);
    record_.seed = *seed;
    // The qualifier is needed: inside the class, the member describe for an exit status hides the
    // free function.
    record_.schedule = torvik::describe(drawn);
    drawn_ = drawn;
    // Gives done and failed a place to write to; until now they had none and did nothing.
    keep_schedule_effects(record_, ScheduleEffects{});
    return drawn;
}

void RunLog::perturbed(const std::vector<Perturbation::Action>& actions) {
    for (const Perturbation::Action& action : actions) {
        note(action.step, action.what, action.at);
        const std::optional<HoldCall> call = call_of_label(action.step);
        // The timeline keeps the step's label as it is, while the schedule's steps use the words
        // for the call when call_of_label knows the label, and the label otherwise.
        done(action.at, (call ? std::string(call_words(*call)) : action.step) + " " + action.what);
    }
}

std::vector<int> RunLog::passed_points(const CallRecord& call, Clock::time_point released) {
    // A poll passes the same points again and again: its first rounds tell enough, and what it
    // passes again never hides the call's own points.
    std::vector<int> ranks;
    std::size_t again = 0;
    for (const SeenPoint& point : call.points) {
        if (point.at > released) break;  // let go at once: no hold can be made there
        // Points passed again are only counted: they do not enter ranks and so do not use up the
        // limit for the call's own points.
        if (point.index == repeated_point) {
            if (++again <= shown_again_points)
                note(call.label, "passed again: " + point.words, point.at);
            continue;
        }
        ranks.push_back(point.point.rank());
        // The rank is already added, so the 24th point is still shown. Of 30 points, the last 6
        // appear only if they were held, but all 30 ranks are returned.
        if (ranks.size() <= shown_points || point.held)
            note(call.label, "hold point " + std::to_string(point.index) + ": " + point.words,
                 point.at);
    }
    if (ranks.size() > shown_points || again > shown_again_points)
        note(call.label,
             "passed " + std::to_string(ranks.size()) + " hold points and " +
                 std::to_string(again) + " again (the first " + std::to_string(shown_points) +
                 " and " + std::to_string(shown_again_points) + " again are shown)",
             released);
    return ranks;
}

void RunLog::held(const HoldReport& report, std::size_t depth, Clock::time_point released) {
    // Only the first report counts; a second would enter the same points and holds in the timeline
    // twice.
    if (held_) return;
    held_ = true;
    // A run without a drawn schedule has no effects yet. They are needed by done in the loop below
    // and by the last line, which uses the pointer unchecked.
    if (!schedule_effects(record_)) keep_schedule_effects(record_, ScheduleEffects{});
    HoldSummary summary;
    summary.depth = depth;
    for (const CallRecord& call : report.calls) {
        std::vector<int> ranks = passed_points(call, released);
        // A call whose label is not known still has its points on the timeline, but is left out of
        // the summary.
        if (const std::optional<HoldCall> which = call_of_label(call.label))
            summary.points.push_back({*which, std::move(ranks)});
    }
    for (const MadeHold& hold : report.holds) {
        const std::optional<HoldCall> which = call_of_label(hold.call);
        if (which) summary.made.push_back({*which, hold.point});
        std::string what = "held at " + hold.words + " for " + milliseconds_text(hold.held_for);
        done(hold.from, (which ? std::string(call_words(*which)) : hold.call) +
                            " held at hold point " + std::to_string(hold.point) + " (" +
                            hold.words + ") for " + milliseconds_text(hold.held_for));
        // With all parts present the text reads "held at <point> for 12.3 ms; let go: <release>
        // (<releaser>: <words>)"; without a releaser the brackets are left out.
        what += "; let go: " + std::string(release_name(hold.released_by));
        if (!hold.releaser.empty()) what += " (" + hold.releaser;
        if (!hold.releaser_words.empty()) what += ": " + hold.releaser_words;
        if (!hold.releaser.empty()) what += ")";
        note(hold.call, what, hold.from);
    }
    // The same in words for the reports, and as it is for the exploration.
    record_.set(hold_points_key, hold_points_text(summary));
    record_.set(holds_made_key, holds_made_text(summary));
    record_.set(hold_depth_key, std::uint64_t{depth});
    // Moved only here, since the texts above are made from the same summary.
    schedule_effects(record_)->holds = std::move(summary);
}

void RunLog::listener_started(const Child& listener) {
    // The listener's start becomes the zero of the timeline. Events noted earlier were measured
    // from the old start, so they are cleared rather than mixed with the new offsets.
    start_ = Clock::now();
    record_.timeline.clear();
    note("listener", "started, pid " + std::to_string(listener.pid()));
    // Every call inherits these from torvik, apart from the variables it sets itself.
    if (const std::string inherited = behaviour_variables(environ); !inherited.empty())
        note("environment", "inherited " + inherited);
}

Listener::Observer RunLog::listener_observer() {
    // The observer keeps a pointer to this log, so the log must still exist when the listener's
    // end is reported.
    return [this](const ListenerEnd& end) {
        // The moment is the reaping's: a listener that ended by itself may have ended earlier.
        std::string what;
        // The order of the tests matters: a missing status must be caught before it is read, and a
        // listener killed by the run also ended by a signal, so killed is asked before the signal
        // is. stopping_ then tells a kill after the exit wait from one at the end of the case.
        if (!end.status)
            what = "could not be reaped";
        else if (end.killed)
            what = stopping_ ? "killed after the 12 s exit wait" : "killed as the case ended";
        else
            what = end.status->signal()
                       ? "reaped; it had been killed by " + signal_words(*end.status->signal())
                       : "reaped; it had exited " + std::to_string(end.status->code());
        note("listener", what, end.reaped_at);
        error_output("listener", end.stderr_tail);
        if (end.invalid_lines > 0)
            warn(std::to_string(end.invalid_lines) +
                 " line(s) of the listener's output were not valid UTF-8; they were counted "
                 "with each ill-formed sequence replaced by U+FFFD");
        strays("listener", end.strays);
        if (end.output_cut_short)
            warn("the listener's output stayed open " +
                 std::to_string(collector_end_bound.count() / 1000) +
                 " s after it was reaped (a process outside its group holds it); its collection "
                 "ended there");
        // Warns only about an end not yet reported: before_stop has already warned of an early
        // exit, and exit_wait_ended of a listener that had to be killed.
        if (stopping_ && !exited_early_ && !end.killed && end.status && end.status->code() != 0)
            warn("the listener " + describe(*end.status) + " after the stop; expected exit 0");
    };
}

void RunLog::strays(std::string_view call, const std::vector<Stray>& found) {
    for (std::string& warning : stray_warnings(call, found)) {
        // The note takes a copy of the text, so it has to come before the move into warn.
        note(call, warning);
        warn(std::move(warning));
    }
}

void RunLog::strays(std::string_view call, const std::vector<Detached>& ended) {
    // A local daemon is a sound design: it belongs to the run, and its end is no warning.
    for (const Detached& detached : ended) note(call, detached_line(detached));
}

void RunLog::reading_session(const std::filesystem::path& file) {
    begin("info.json");
    note("info.json", "reading " + file.string());
}

void RunLog::session(const std::string& session_id) {
    note("info.json", "session_id " + session_id);
}

void RunLog::call_started(std::string_view call, const Child& child) {
    begin(call);
    note(call, "started, pid " + std::to_string(child.pid()));
}

void RunLog::call_ended(std::string_view call, const ExitStatus& status, const OutputTail& tail) {
    note(call, ending_words(status.signal(), status.code()));
    error_output(call, tail);
}

void RunLog::stop_started(const Child& stop, Clock::time_point started) {
    begin("stop");
    // The caller's moment is used, not the present one, so that counted compares the marker's
    // arrival with the true start of the stop call.
    stop_called_ = started;
    note("stop", "started, pid " + std::to_string(stop.pid()), *stop_called_);
}

void RunLog::hook_check(Clock::time_point started, const HookCheckOutcome& outcome) {
    // Called once the hook check is over, so its start and the closing of its input are entered in
    // retrospect, with the moments they had.
    note("hook-check", "started, pid " + std::to_string(outcome.pid), started);
    if (outcome.input_closed)
        note("hook-check",
             "closed its input before it took the whole payload (a hook check may ignore it)",
             *outcome.input_closed);
    // The exit is dated by this call, so it should follow run_hook_check directly. counted uses
    // the moment again for the markers found in the output.
    hook_exited_ = Clock::now();
    note("hook-check", ending_words(outcome.signal, outcome.exit_code), hook_exited_);
    error_output("hook-check", outcome.stderr_tail);
}

void RunLog::before_stop(Child& listener) {
    const Result<std::optional<ExitStatus>> exited = listener.try_wait();
    // True only if the check worked and gave a status. A failed check counts as a listener still
    // running.
    exited_early_ = exited.ok() && exited.value();
    if (exited_early_)
        warn("the listener exited by itself before the stop (" + describe(*exited.value()) + ")");
    // From now on the observer takes a kill as the end of the exit wait and expects exit code 0.
    stopping_ = true;
}

void RunLog::exit_wait_ended(bool exited) {
    if (exited) return;
    warn("the listener did not exit within 12 s after the stop and was killed");
}

void RunLog::counted(StreamCollector& collector, std::size_t first, std::size_t stream_count,
                     std::size_t hook_count) {
    record_.set(property_names[1], std::uint64_t{stream_count});
    record_.set(property_names[2], std::uint64_t{hook_count});
    // Only a single delivery has an outcome: counts of 1 and 0 give "stream", 0 and 1 give "hook".
    // With 0 and 0, 1 and 1 or 2 and 0, the outcome and delivered_by stay unset.
    if (stream_count + hook_count == 1) {
        record_.outcome = stream_count == 1 ? outcomes[0].label : outcomes[1].label;
        record_.set(delivered_by_key, record_.outcome);
    }
    if (hook_count > 0)
        note("hook-check", "its output holds " + marker_count(hook_count), hook_exited_);
    // npos means that the stream never held the marker, so there is no arrival to look up.
    if (first == std::string::npos) return;
    const auto arrived = collector.arrival_of(first);
    if (!arrived) return;
    note("stream", "the marker arrived (" + marker_count(stream_count) + " in all)", *arrived);
    // An arrival at the very moment of the stop call counts as after it. Without a recorded stop
    // call nothing is compared.
    if (stop_called_ && *arrived >= *stop_called_)
        warn("the marker reached the stream only after the stop call");
}

std::string RunLog::describe(const ExitStatus& status) {
    // The signal is asked first, because a process ended by one has no exit code of its own to
    // report.
    if (const auto signal = status.signal()) return "killed by signal " + std::to_string(*signal);
    return "exited " + std::to_string(status.code());
}

}  // namespace torvik
