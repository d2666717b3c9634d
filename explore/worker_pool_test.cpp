// The worker pool against workers that are small shell scripts: what a worker writes reaches
// the pool whole, and a worker that exits while a process it left behind holds its pipes does
// not keep the pool waiting (the stray goes with the worker's group).
#include "explore/worker_pool.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace torvik {
namespace {

Command worker(const std::string& script) { return {.program = "/bin/sh", .args = {"-c", script}}; }

// Whether pid names a live process (not a zombie).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field; ++i) {
    }
    return stat && field != "Z" && field != "X";
}

TEST(WorkerPool, AWorkerThatLeftAProcessHoldingItsPipesEndsThePump) {
    std::vector<Command> commands;
    commands.push_back(worker("echo '7 ok' >&3; echo report; echo error >&2; exit 0"));
    // The stray keeps the worker's output, error and side channel open for a minute.
    commands.push_back(worker("sleep 60 & echo $!; echo '8 failed' >&3; exit 101"));
    std::string err;
    Result<WorkerPool> started =
        WorkerPool::start(std::move(commands), [&](std::string_view text) { err += text; });
    ASSERT_TRUE(started.ok()) << started.error().render();
    WorkerPool& pool = started.value();
    std::vector<std::string> lines;
    const auto begin = std::chrono::steady_clock::now();
    pool.pump([&](std::size_t w, std::string_view line) {
        lines.push_back(std::to_string(w) + ":" + std::string(line));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    // Each line whole; the two workers run at once, so either may write first.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"0:7 ok", "1:8 failed"}));
    EXPECT_EQ(pool.report(0), "report\n");
    EXPECT_EQ(err, "error\n");
    EXPECT_TRUE(pool.reap().empty());
    const pid_t stray = std::stoi(pool.report(1));
    // SIGKILL lands at once, and the stray's new parent reaps it when it will.
    for (int i = 0; i < 100 && alive(stray); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(stray)) << "the worker's stray outlived it";
}

// A worker that ends no run for longer than a run may take is stuck, stopped or not: the pool
// kills it, says how long it went without a run and whether it was stopped, and its pump and
// reap end.
TEST(WorkerPool, AStuckWorkerIsKilledAndNamed) {
    const struct {
        const char* what;
        const char* script;
    } rows[] = {
        {"stopped", "echo '7 ok' >&3; echo $$; kill -STOP $$; echo '8 ok' >&3"},
        {"not stopped", "echo '7 ok' >&3; echo $$; exec sleep 60"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<Command> commands;
        commands.push_back(worker(row.script));
        Result<WorkerPool> started = WorkerPool::start(
            std::move(commands), [](std::string_view) {}, std::chrono::milliseconds(300));
        ASSERT_TRUE(started.ok()) << started.error().render();
        WorkerPool& pool = started.value();
        std::vector<std::string> lines;
        pool.pump([&](std::size_t, std::string_view line) { lines.push_back(std::string(line)); });
        EXPECT_EQ(lines, std::vector<std::string>{"7 ok"});
        const std::vector<std::string> problems = pool.reap();
        const pid_t pid = std::stoi(pool.report(0));
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            problems[0],
            std::regex("exploration worker 1 \\(pid " + std::to_string(pid) +
                       "\\) ended no run for [0-9.]+s, longer than a run may take \\(0\\.3s\\), "
                       "and is " +
                       row.what + ": it was killed, and its runs are lost")))
            << problems[0];
        EXPECT_FALSE(alive(pid));
    }
}

}  // namespace
}  // namespace torvik
