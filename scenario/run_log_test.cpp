// The hold points in the run record: a poll's rounds passed again are shown only at first and
// never crowd out the call's own points, and only the call's own points are coverage targets.
#include "scenario/run_log.hpp"

#include "scenario/call_holds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace torvik {
namespace {

TEST(RunLogHolds, APollsRoundsNeverHideTheCallsOwnPoints) {
    CaseContext context;
    const auto start = HoldClock::now();
    CallRecord listener;
    listener.label = "listener";
    std::size_t index = 0;
    // A poll of 40 rounds, then the claim's 30 points, the last of them held.
    listener.points.push_back({index++, start, "getdents64(new)", false});
    for (int round = 0; round < 40; ++round)
        listener.points.push_back({repeated_point, start, "getdents64(new)", false});
    for (int point = 0; point < 30; ++point)
        listener.points.push_back(
            {index++, start, "openat(new/" + std::to_string(point) + ")", point == 29});
    listener.indexed = index;
    {
        RunLog log(context);
        log.held({.calls = {listener}, .holds = {}}, 1, start);
    }
    std::size_t own = 0;
    std::size_t again = 0;
    std::string summary;
    for (const TimelineEvent& event : context.record.timeline) {
        if (event.what.starts_with("hold point ")) ++own;
        if (event.what.starts_with("passed again: ")) ++again;
        if (event.what.starts_with("passed ") && !event.what.starts_with("passed again"))
            summary = event.what;
    }
    EXPECT_EQ(own, 25u);  // the first 24, and the held one
    EXPECT_EQ(again, 8u);
    EXPECT_EQ(summary, "passed 31 hold points and 40 again (the first 24 and 8 again are shown)");
    const PropertyValue* points = context.record.find(hold_points_key);
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(std::get<std::string>(*points), "listener:4" + std::string(30, '2'));
}

}  // namespace
}  // namespace torvik
