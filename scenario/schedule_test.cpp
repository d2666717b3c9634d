#include "scenario/schedule.hpp"

#include <gtest/gtest.h>

#include <set>

namespace torvik {
namespace {

using namespace std::chrono_literals;

TEST(Schedule, TheSameSeedDrawsTheSameSchedule) {
    for (std::uint64_t seed : {0ull, 1ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
        EXPECT_EQ(describe(draw_schedule(seed)), describe(draw_schedule(seed)));
        EXPECT_EQ(draw_schedule(seed).seed, seed);
    }
}

// Unrelated seeds from consecutive indexes, as an exploration's are (one splitmix64 step).
std::uint64_t spread_seed(std::uint64_t index) {
    std::uint64_t z = (7 ^ (index * 0xD1B54A32D192ED03u)) + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Over many seeds every kind of schedule shows up, and every one stays within its bounds: a
// release never beyond the longest pause, before the hook check no earlier than the pause.
TEST(Schedule, DrawsEveryKindWithinBounds) {
    std::set<std::string> kinds;
    std::set<std::int64_t> releases;
    for (std::uint64_t index = 0; index < 2000; ++index) {
        const Schedule s = draw_schedule(spread_seed(index));
        kinds.insert(std::string(s.pause_listener ? "paused" : "free") +
                     (s.release_after_hook ? "/after"
                      : s.release < 0us    ? "/before"
                                           : "/at") +
                     (s.listener_slices.on() ? "/listener-sliced" : "") +
                     (s.hook_slices.on() ? "/hook-sliced" : ""));
        releases.insert(s.release.count());
        EXPECT_LE(s.release, std::chrono::duration_cast<std::chrono::microseconds>(longest_pause));
        EXPECT_GE(s.release, -40ms);
        for (const Slices& slices : {s.listener_slices, s.hook_slices}) {
            if (!slices.on()) continue;
            EXPECT_GE(slices.run, 50us);
            EXPECT_LE(slices.stop, 4ms);
        }
        EXPECT_GT(s.slice_span, 0ms);
        EXPECT_LE(s.slice_span, 300ms);
    }
    EXPECT_EQ(kinds.size(), 2u * 3u * 2u * 2u);
    // The ladder: narrow and wide windows alike, from a quarter of a millisecond up.
    EXPECT_TRUE(releases.count(250));
    EXPECT_TRUE(releases.count(128'000));
}

TEST(Schedule, DescriptionNamesEachPerturbation) {
    Schedule s;
    EXPECT_EQ(describe(s), "listener not stopped");
    s.pause_listener = true;
    s.release = 2500us;
    s.listener_slices = {100us, 2ms};
    s.slice_span = 200ms;
    s.hook_slices = {50us, 500us};
    EXPECT_EQ(describe(s),
              "listener stopped before the send, continued 2.5 ms after the hook check's start; "
              "then the listener runs 0.1 ms, stops 2 ms for 200 ms; the hook check runs "
              "0.05 ms, stops 0.5 ms");
    s.release = -1ms;
    EXPECT_TRUE(describe(s).starts_with("listener stopped before the send, continued 1 ms before"));
    s.release_after_hook = true;
    s.release = 0us;
    EXPECT_TRUE(describe(s).starts_with(
        "listener stopped before the send, continued 0 ms after the hook check exited"));
}

}  // namespace
}  // namespace torvik
