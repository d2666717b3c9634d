// Schedule: one perturbation of the case's timing, drawn from a seed, for exploring the races
// between the plim calls. It changes only when the calls get to run, never the steps, the
// messages or the checks. A timing schedule stops and continues the listener's and the hook
// check's process groups; a hold schedule holds one call (or two) at the entry of its k-th
// hold point (a system call that touches the home or its standard output, counted from the
// send's start) for a bounded time. The same seed always draws the same schedule; an aimed seed
// (aimed_seed) draws the schedule it was made for. Plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

// Run for `run`, stop for `stop`, and so on: a duty cycle that slows a process down.
struct Slices {
    std::chrono::microseconds run{0};
    std::chrono::microseconds stop{0};
    bool on() const { return run.count() > 0 && stop.count() > 0; }
};

// The calls that a hold can aim at.
enum class HoldCall { listener, send, hook_check };
inline constexpr HoldCall hold_calls[] = {HoldCall::listener, HoldCall::send, HoldCall::hook_check};

// What lets a held call go before its bound: nothing; the other racer's exit (the listener's
// and the hook check's each other's; for the send, the listener's next hold point); or the
// other racer's next hold point (for the send, any other call's).
enum class HoldTrigger { bound, other_exit, other_point };

struct ScheduledHold {
    HoldCall call = HoldCall::listener;
    std::size_t point = 0;  // counted from 0; a point the run never reaches holds nothing
    std::chrono::milliseconds bound{1};
    HoldTrigger trigger = HoldTrigger::bound;
};

struct Schedule {
    std::uint64_t seed = 0;
    // Holds when not empty (one or two); the timing members below are then unused.
    std::vector<ScheduledHold> holds;
    // The listener's group is stopped just before the send and continued at a drawn moment:
    // `release` after the hook check has exited, or `release` after the hook check's planned
    // start (the send's exit + 50 ms; negative: during the pause before it).
    bool pause_listener = false;
    bool release_after_hook = false;
    std::chrono::microseconds release{0};
    Slices listener_slices;  // once continued, the listener runs in slices for slice_span
    Slices hook_slices;      // the hook check runs in slices while it runs
    std::chrono::milliseconds slice_span{0};

    bool timing() const { return holds.empty(); }
};

// A stopped listener is always continued within this long of its stop, whatever the schedule
// says: a plim whose send waits for the listener goes on, and the case's deadlines never see a
// stopped process.
inline constexpr std::chrono::milliseconds longest_pause{1000};
// No drawn hold is longer (the hold supervisor's own cap is 1 s), and the two of a depth-two
// schedule together stay within half a second.
inline constexpr std::chrono::milliseconds longest_hold{800};

// A drawn hold point is one of the first this many of its call.
inline constexpr std::size_t reachable_points = 64;

// Where holds are not available, every seed draws its timing schedule (an aimed hold's too).
Schedule draw_schedule(std::uint64_t seed, bool holds_available = true);

// The depth-one hold that covers point `point` of `call` in the systematic pass: the trigger
// that races it with the other call, and a bound long enough for that call to act.
HoldTrigger systematic_trigger(HoldCall call);
inline constexpr std::chrono::milliseconds systematic_bound_floor{128};

// An aimed seed says in its top bits which schedule it draws, so that an exploration makes the
// run it wants by its seed alone, and a replay of the seed makes the same: a learning run
// (nothing perturbed), a timing schedule, or the systematic hold of one point of one call. Its
// low bits vary what the aim leaves open (a timing schedule's moments, a hold's bound).
enum class AimKind { quiet, timing, hold };
struct Aim {
    AimKind kind = AimKind::quiet;
    HoldCall call = HoldCall::listener;  // for a hold
    std::size_t point = 0;               // for a hold: below reachable_points
    bool operator==(const Aim&) const = default;
};
// `variation`'s low bits (aimed_variation_bits of them) are kept.
std::uint64_t aimed_seed(const Aim& aim, std::uint64_t variation);
// The aim of an aimed seed; none for any other seed, which draws as seeds always have.
std::optional<Aim> aim_of(std::uint64_t seed);
inline constexpr unsigned aimed_variation_bits = 28;

// "listener", "send", "hook-check": the calls' labels in the timeline and the hold reports.
std::string_view call_label(HoldCall call);
// The call of a label; none for a text that is no call's label.
std::optional<HoldCall> call_of_label(std::string_view label);
// "the listener", "the send", "the hook check".
std::string_view call_words(HoldCall call);

// "listener stopped before the send, continued 4 ms after the hook check's start, ..." or
// "hook-check held at hold point 2 until the listener passed one, at most 12 ms".
std::string describe(const Schedule& schedule);
// One hold of it: "hook-check held at hold point 2 for 128 ms", or for a hold that was not
// made, "hook-check was to be held at hold point 2 for 128 ms".
std::string describe(const ScheduledHold& hold, bool made = true);

}  // namespace torvik
