#include "explore/progress.hpp"
#include "explore/warning_tally.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace torvik {
namespace {

using namespace std::chrono_literals;
using Clock = ExploreProgress::Clock;

TEST(ProgressDuration, SecondsThenMinutesThenHours) {
    const std::pair<double, const char*> rows[] = {
        {0.04, "0.0s"},   {12.44, "12.4s"}, {59.9, "59.9s"}, {65, "1m05s"},
        {3599, "59m59s"}, {7380, "2h03m"},  {-1, "0.0s"}};
    for (const auto& [seconds, text] : rows)
        EXPECT_EQ(progress_duration(std::chrono::duration<double>(seconds)), text) << seconds;
}

// Four runs of ten, two seconds apart, one of them failed: what each kind of output gets.
std::string written(bool terminal) {
    std::string out;
    const Clock::time_point start{};
    ExploreProgress progress(
        10, terminal, [&](std::string_view text) { out += text; }, start);
    for (int run = 1; run <= 4; ++run) progress.run_ended(run != 3, start + run * 2s);
    progress.finish(start + 8s);
    EXPECT_EQ(progress.closing(start + 9s), "explore: 3 of 10 runs passed, 1 failed, in 9.0s");
    return out;
}

TEST(ExploreProgress, RewrittenInPlaceOnATerminal) {
    const std::string out = written(true);
    EXPECT_TRUE(
        out.starts_with("\rexplore: 1 of 10 runs, 0 failed, 2.0s elapsed, about 18.0s "
                        "left\x1b[K\r"))
        << out;
    // The last count stays on the screen, with its line ended.
    EXPECT_TRUE(
        out.ends_with("\rexplore: 4 of 10 runs, 1 failed, 8.0s elapsed, about 12.0s "
                      "left\x1b[K\n"))
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(ExploreProgress, APlainLineEveryFewSecondsInALog) {
    // At 2 s and 4 s too soon; at 6 s the first line; finish adds nothing.
    EXPECT_EQ(written(false), "explore: 3 of 10 runs, 1 failed, 6.0s elapsed, about 14.0s left\n");
}

TEST(WarningTally, CountsRunsByKindShowingTheFirstText) {
    WarningTally tally;
    tally.add({"the listener exited 3 after the stop; expected exit 0"});
    tally.add({});
    tally.add({"the listener exited 7 after the stop; expected exit 0",
               "the listener exited 8 after the stop; expected exit 0",
               "the marker reached the stream only after the stop call"});
    EXPECT_EQ(tally.runs_with_warnings, 2u);
    EXPECT_EQ(tally.text(),
              "runs with warnings: 2\n"
              "  2 runs: the listener exited 3 after the stop; expected exit 0\n"
              "  1 run: the marker reached the stream only after the stop call\n");
    EXPECT_EQ(WarningTally{}.text(), "");
}

// Each run's home has a name of its own: a warning that names it is of one kind in every run.
TEST(WarningTally, AHomesNameDoesNotMakeAKindOfItsOwn) {
    WarningTally tally;
    tally.add(
        {"the home /tmp/w1/tmp.a1B2c3 could not be removed: left f (Operation not permitted)"});
    tally.add(
        {"the home /tmp/w2/tmp.Zz9y8X could not be removed: left f (Operation not permitted)"});
    tally.add({"the home /tmp/tmp.abcdefg could not be removed: left f (Operation not permitted)"});
    EXPECT_EQ(tally.by_kind.size(), 2u) << tally.text();
    EXPECT_EQ(warning_kind("left /tmp/tmp.a1B2c3/.kiv"), "left /tmp/tmp.X/.kiv");
}

}  // namespace
}  // namespace torvik
