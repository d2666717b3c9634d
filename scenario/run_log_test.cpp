// The hold points in the run record: a poll's rounds passed again are shown only at first and
// never crowd out the call's own points, and only the call's own points are coverage targets.
// How the timeline words a process's end.
#include "scenario/run_log.hpp"

#include "scenario/call_holds.hpp"
#include "scenario/hold_summary.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <variant>
#include <vector>

namespace torvik {
namespace {

TEST(RunLogHolds, APollsRoundsNeverHideTheCallsOwnPoints) {
    CaseContext context;
    const auto start = HoldClock::now();
    CallRecord listener;
    listener.label = "listener";
    const auto seen = [start](std::size_t index, HoldAction action, std::string path, bool held) {
        const HoldPoint point{.call = action == HoldAction::list ? "getdents64" : "openat",
                              .action = action,
                              .target = {TargetKind::home, std::move(path)}};
        return SeenPoint{index, start, point, point.words(), held};
    };
    std::size_t index = 0;
    // A poll of 40 rounds, then the claim's 30 points, the last of them held.
    listener.points.push_back(seen(index++, HoldAction::list, "new", false));
    for (int round = 0; round < 40; ++round)
        listener.points.push_back(seen(repeated_point, HoldAction::list, "new", false));
    for (int point = 0; point < 30; ++point)
        listener.points.push_back(
            seen(index++, HoldAction::open, "new/" + std::to_string(point), point == 29));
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
    // The same points, as the exploration reads them.
    const HoldSummary* held = hold_summary(context.record);
    ASSERT_NE(held, nullptr);
    std::vector<int> ranks(31, 2);
    ranks.front() = 4;
    EXPECT_EQ(*held,
              (HoldSummary{.points = {{HoldCall::listener, ranks}}, .made = {}, .depth = 1}));
}

struct EndingRow {
    const char* name;
    int wait_status;
    std::string reaped;  // the listener's line
    std::string ended;   // a call's line
};

class RunLogEndings : public testing::TestWithParam<EndingRow> {};

TEST_P(RunLogEndings, ReadAsSentences) {
    const EndingRow& row = GetParam();
    CaseContext context;
    {
        RunLog log(context);
        ListenerEnd end;
        end.status = ExitStatus(row.wait_status);
        end.reaped_at = RunLog::Clock::now();
        log.listener_observer()(end);
        log.call_ended("send", ExitStatus(row.wait_status), {});
    }
    ASSERT_EQ(context.record.timeline.size(), 2u);
    EXPECT_EQ(context.record.timeline[0].what, row.reaped);
    EXPECT_EQ(context.record.timeline[1].what, row.ended);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunLogEndings,
    testing::Values(EndingRow{"exited", 3 << 8, "reaped; it had exited 3", "exited 3"},
                    EndingRow{"killed", SIGSEGV,
                              "reaped; it had been killed by signal 11 (SIGSEGV)",
                              "killed by signal 11 (SIGSEGV)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvik
