// Schedule: one perturbation of the case's timing, drawn from a seed, for exploring the race
// between the listener and the hook check. It changes only when the listener and the hook
// check get to run (their process groups are stopped and continued), never the steps, the
// messages or the checks. The same seed always draws the same schedule. Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace torvik {

// Run for `run`, stop for `stop`, and so on: a duty cycle that slows a process down.
struct Slices {
    std::chrono::microseconds run{0};
    std::chrono::microseconds stop{0};
    bool on() const { return run.count() > 0 && stop.count() > 0; }
};

struct Schedule {
    std::uint64_t seed = 0;
    // The listener's group is stopped just before the send and continued at a drawn moment:
    // `release` after the hook check has exited, or `release` after the hook check's planned
    // start (the send's exit + 50 ms; negative: during the pause before it).
    bool pause_listener = false;
    bool release_after_hook = false;
    std::chrono::microseconds release{0};
    Slices listener_slices;  // once continued, the listener runs in slices for slice_span
    Slices hook_slices;      // the hook check runs in slices while it runs
    std::chrono::milliseconds slice_span{0};
};

// A stopped listener is always continued within this long of its stop, whatever the schedule
// says: a plim whose send waits for the listener goes on, and the case's deadlines never see a
// stopped process.
inline constexpr std::chrono::milliseconds longest_pause{1000};

Schedule draw_schedule(std::uint64_t seed);

// "listener stopped before the send, continued 4 ms after the hook check's start, ..."
std::string describe(const Schedule& schedule);

}  // namespace torvik
