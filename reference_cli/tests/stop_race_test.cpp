// A stop and a listener's start, in each order: a stop binds the listener that started before
// it, even one that has not taken its lock yet, and never one that started after it; and a
// stop never makes a listener fail to start. The windows are held open on purpose (a listener
// told to wait before its lock, a stop blocked on a full stderr), so each row is one run.
#include "plim_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace torvik::refcli_test {
namespace {

using namespace std::chrono_literals;

enum class Order {
    listener_still_starting,  // a listener waits before its lock while a stop runs through
    stop_blocked_reporting,   // a stop sits in its "no listener" report while a listener starts
    stop_returned,            // a stop has returned before the listener starts
    listener_ready,           // the listener is serving when the stop comes
};

struct StopRaceRow {
    const char* name;
    Order order;
    bool listener_runs_on;  // else it must end by itself, with exit 0, and claim nothing
};

void PrintTo(const StopRaceRow& row, std::ostream* out) { *out << row.name; }

class StopRace : public ::testing::TestWithParam<StopRaceRow>, protected PlimFixture {};

TEST_P(StopRace, stop_binds_exactly_the_listeners_that_started_before_it) {
    const StopRaceRow& row = GetParam();
    const std::string id = make_session("s");

    std::unique_ptr<Child> listener, blocked_stop;
    switch (row.order) {
    case Order::listener_still_starting: {
        listener = plim.listen("s", {{"PLIM_REF_START_DELAY_US", "300000"}});
        const RunResult stopped = plim.run({"stop", "s"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        break;
    }
    case Order::stop_blocked_reporting:
        blocked_stop = plim.start({"stop", "s"}, {}, {}, Stdout::piped, Stderr::full);
        ASSERT_TRUE(blocked_stop->wait_until_writing(2)) << "the stop never reported";
        listener = plim.listen("s");
        break;
    case Order::stop_returned: {
        const RunResult stopped = plim.run({"stop", "s"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        listener = plim.listen("s");
        break;
    }
    case Order::listener_ready: {
        listener = plim.listen("s");
        ASSERT_TRUE(listener->wait_until_ready()) << listener->err();
        const RunResult stopped = plim.run({"stop", "s"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(listener->exit_code_now(), std::optional<int>(0))
            << "a stop returns once the listener it saw has exited";
        break;
    }
    }

    if (row.listener_runs_on) {
        ASSERT_TRUE(listener->wait_until_ready()) << listener->err();
        send("s", "served\n");
        EXPECT_TRUE(listener->wait_for_stdout("served\n")) << listener->err();
        EXPECT_EQ(listener->exit_code_now(), std::nullopt);
        const RunResult stopped = plim.run({"stop", "s"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(listener->exit_code_now(), std::optional<int>(0)) << listener->err();
    } else {
        EXPECT_EQ(listener->exit_code_within(5s), std::optional<int>(0))
            << "the listener runs on after the stop: " << listener->err();
        send("s", "after the stop\n");
        EXPECT_EQ(hook_check(id).out, "after the stop\n") << "a stopped listener claims nothing";
        EXPECT_EQ(listener->out(), "");
    }
    if (blocked_stop) {
        blocked_stop->release_stderr();
        EXPECT_EQ(blocked_stop->wait_exit(), 0) << blocked_stop->err();
    }
}

const StopRaceRow stop_race_rows[] = {
    {"listener_still_starting_obeys_the_stop", Order::listener_still_starting, false},
    {"listener_starting_beside_a_stop_that_reports_no_listener", Order::stop_blocked_reporting,
     true},
    {"listener_after_a_stop_has_returned_runs_on", Order::stop_returned, true},
    {"ready_listener_has_exited_when_the_stop_returns", Order::listener_ready, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, StopRace, ::testing::ValuesIn(stop_race_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvik::refcli_test
