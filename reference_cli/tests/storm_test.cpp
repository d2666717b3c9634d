// Storms: many runs of the races that the quick tests hold open on purpose, here left to the
// scheduler. Stops right after a listener's start, a listener right after a stop, and a
// listener killed at a random moment while it delivers to a slow reader. Each prints its
// figures (and records them as test properties) and fails on any bad run. Labelled slow.
#include "plim_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace torvik::refcli_test {
namespace {

using namespace std::chrono_literals;

enum class Order {
    stops_after_listener,  // the stops start at once, right after the listener's spawn
    stops_in_flight,       // the stops run again and again while the listener starts
    listener_after_stop,   // the listener starts right after the stops have returned
};

struct StormRow {
    const char* name;
    Order order;
    int stops;  // at once (threads), per run
    int runs;
    int start_delay_max_us = 0;  // the listener waits a random 0..max before its lock
};

void PrintTo(const StormRow& row, std::ostream* out) { *out << row.name; }

class PlimStorm : public ::testing::TestWithParam<StormRow>, protected PlimFixture {
protected:
    void report(const std::map<std::string, int>& figures) {
        std::string line = std::string(GetParam().name) + ":";
        for (const auto& [name, value] : figures) {
            line += " " + name + "=" + std::to_string(value);
            RecordProperty(name, std::to_string(value));
        }
        std::printf("%s\n", line.c_str());
    }
};

// Runs `count` stops of session s at once; how many did not exit 0 (the first error kept).
int stops_at_once(const Plim& plim, int count, std::string& first_error) {
    std::vector<RunResult> results(static_cast<std::size_t>(count));
    {
        std::latch start(count);
        std::vector<std::jthread> threads;
        for (auto& result : results)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                result = plim.run({"stop", "s"});
            });
    }
    int failed = 0;
    for (const RunResult& r : results)
        if (r.exit_code != 0 && failed++ == 0) first_error = r.err;
    return failed;
}

// Runs stops of session s on `count` threads, each again and again, until it is destroyed.
class StopsInFlight {
public:
    StopsInFlight(const Plim& plim, int count, int& failed, std::string& first_error) {
        for (int t = 0; t < count; ++t)
            threads_.emplace_back([&] {
                while (!done_) {
                    const RunResult r = plim.run({"stop", "s"});
                    std::lock_guard lock(mutex_);
                    if (r.exit_code != 0 && failed++ == 0) first_error = r.err;
                }
            });
    }
    ~StopsInFlight() { done_ = true; }

private:
    std::atomic<bool> done_ = false;
    std::mutex mutex_;
    std::vector<std::jthread> threads_;  // joined first, before the flag and the mutex go
};

TEST_P(PlimStorm, stop_binds_the_listeners_started_before_it_and_no_other) {
    const StormRow& row = GetParam();
    make_session("s");
    int failed_to_start = 0, ran_on = 0, ended_otherwise = 0, stops_failed = 0,
        stopped_by_an_earlier_stop = 0, running_when_its_stop_returned = 0;
    std::string first_error;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> start_delay_us(0, row.start_delay_max_us);
    for (int run = 0; run < row.runs; ++run) {
        if (row.order != Order::listener_after_stop) {
            std::unique_ptr<Child> listener;
            std::optional<int> code;
            if (row.order == Order::stops_after_listener) {
                listener = plim.listen(
                    "s", {{"PLIM_REF_START_DELAY_US", std::to_string(start_delay_us(random))}});
                stops_failed += stops_at_once(plim, row.stops, first_error);
                code = listener->exit_code_within(2s);
            } else {
                StopsInFlight stops(plim, row.stops, stops_failed, first_error);
                std::this_thread::sleep_for(5ms);
                listener = plim.listen("s");
                code = listener->exit_code_within(2s);
            }
            if (!code) {
                ++ran_on;
                listener->kill_and_reap();
            } else if (*code == 1 && listener->err().find("already running") != std::string::npos) {
                ++failed_to_start;
            } else if (*code != 0) {
                ++ended_otherwise;
                first_error = listener->err();
            }
        } else {
            stops_failed += stops_at_once(plim, row.stops, first_error);
            auto listener = plim.listen("s");
            if (!listener->wait_until_ready(5s)) {
                ++stopped_by_an_earlier_stop;
                first_error = listener->err();
                continue;
            }
            const RunResult stopped = plim.run({"stop", "s"});
            if (stopped.exit_code != 0) ++stops_failed;
            if (!listener->exit_code_now()) ++running_when_its_stop_returned;
            if (listener->wait_exit() != 0) ++ended_otherwise;
        }
    }
    report({{"runs", row.runs},
            {"failed_to_start", failed_to_start},
            {"ran_on_after_the_stops", ran_on},
            {"stopped_by_an_earlier_stop", stopped_by_an_earlier_stop},
            {"ended_otherwise", ended_otherwise},
            {"stops_failed", stops_failed},
            {"running_when_its_stop_returned", running_when_its_stop_returned}});
    EXPECT_EQ(failed_to_start, 0) << first_error;
    EXPECT_EQ(ran_on, 0);
    EXPECT_EQ(stopped_by_an_earlier_stop, 0) << first_error;
    EXPECT_EQ(ended_otherwise, 0) << first_error;
    EXPECT_EQ(stops_failed, 0) << first_error;
    EXPECT_EQ(running_when_its_stop_returned, 0);
}

const StormRow storm_rows[] = {
    {"six_stops_right_after_a_listener_starts", Order::stops_after_listener, 6, 300},
    {"six_stops_in_flight_while_a_listener_starts", Order::stops_in_flight, 6, 300},
    {"twenty_stops_right_after_a_listener_starts", Order::stops_after_listener, 20, 50},
    {"six_stops_while_a_listener_waits_up_to_3_ms_before_its_lock", Order::stops_after_listener, 6,
     300, 3000},
    {"one_stop_while_a_listener_waits_up_to_10_ms_before_its_lock", Order::stops_after_listener, 1,
     300, 10000},
    {"listener_right_after_a_stop_has_returned", Order::listener_after_stop, 1, 300},
};

INSTANTIATE_TEST_SUITE_P(Rows, PlimStorm, ::testing::ValuesIn(storm_rows),
                         [](const auto& info) { return std::string(info.param.name); });

class PlimKillStorm : public ::testing::Test, protected PlimFixture {};

// 200 runs: eight messages wait, of 1.5 kB and 6 kB in turn (the large ones are written in more
// than one piece); a listener prints them into a pipe of one page that the test reads 512 bytes
// a millisecond, and is killed at a random moment within 60 ms. A hook check then takes what
// is left. No message may be lost; a copy too many is allowed only for a message whose print
// was complete when the kill came (at most one a run).
TEST_F(PlimKillStorm, listener_killed_at_a_random_moment_loses_no_message) {
    constexpr int runs = 200, messages = 8;
    const std::string id = make_session("s");
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> kill_after_ms(0, 60);
    int lost = 0, duplicated = 0, runs_with_two_duplicates = 0, runs_cut_mid_message = 0;
    for (int run = 0; run < runs; ++run) {
        const auto message = [run](int i) {
            return "run " + std::to_string(run) + " message " + std::to_string(i) + " " +
                   std::string(i % 2 == 0 ? 1500 : 6000, 'x') + "\n";
        };
        for (int i = 0; i < messages; ++i) send("s", message(i));
        auto listener = plim.listen("s", {}, 10, Stdout::held);
        std::string printed;
        const auto kill_at = std::chrono::steady_clock::now() + kill_after_ms(random) * 1ms;
        while (std::chrono::steady_clock::now() < kill_at) {
            printed += listener->drain_held_stdout(512);
            std::this_thread::sleep_for(1ms);
        }
        listener->kill_and_reap();
        printed += listener->drain_held_stdout();
        if (!printed.empty() && printed.back() != '\n') ++runs_cut_mid_message;
        const std::string rest = hook_check(id).out;

        std::map<std::string, int> copies;
        for (const std::string* text : std::array<const std::string*, 2>{&printed, &rest})
            for (std::size_t at = 0, end; (end = text->find('\n', at)) != std::string::npos;
                 at = end + 1)
                ++copies[text->substr(at, end + 1 - at)];
        int run_duplicates = 0;
        for (int i = 0; i < messages; ++i) {
            const int n = copies[message(i)];
            if (n == 0) ++lost;
            if (n > 1) ++run_duplicates;
        }
        duplicated += run_duplicates;
        if (run_duplicates > 1) ++runs_with_two_duplicates;
    }
    const std::map<std::string, int> figures = {{"runs", runs},
                                                {"messages", runs * messages},
                                                {"runs_cut_mid_message", runs_cut_mid_message},
                                                {"lost", lost},
                                                {"duplicated", duplicated}};
    std::string line = "listener_killed_at_a_random_moment:";
    for (const auto& [name, value] : figures) {
        line += " " + name + "=" + std::to_string(value);
        RecordProperty(name, std::to_string(value));
    }
    std::printf("%s\n", line.c_str());
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(runs_with_two_duplicates, 0);
}

}  // namespace
}  // namespace torvik::refcli_test
