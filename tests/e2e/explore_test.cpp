// Exploration end to end: torvik --explore run as a child against the fake plim's message-store
// modes, its narrow-window modes, the reference plim and the Python plim. Each mode with an
// exactly-once fault is found (exit 101, the failing run's seed in the summary; a narrow one
// within 20 runs, its report showing the hold); no correct mode ever fails, and both paths
// deliver across its runs. Nothing is left behind: the TMPDIR is empty and no listener lives.
// Where holds are forced off, one line says so, timing schedules alone run, and the exploration
// has a warning that --strict makes a failure.
#include "support/child_process.hpp"
#include "support/row_name.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace test_support = torvik::test_support;
using nlohmann::json;

struct ExploreRow {
    std::string name;
    std::string torvik;  // the executable
    std::string mode;    // FAKE_PLIM_MODE; empty for the reference plim
    int runs;
    bool faulty;
    bool both_paths = true;  // a correct CLI whose hook check can win the race at all
    int jobs = 4;
    bool narrow = false;  // a window of a few system calls: found by a hold
};

// Holds need seccomp user notification; a narrow fault is out of timing's reach without them.
bool holds_here() {
    const test_support::Finished probe = test_support::run_child(
        {.program = TORVIK_REFERENCE_EXE,
         .args = {"--explore", "1", "--seed", "1"},
         .env = test_support::environment_with({}, {"TEST_", "GTEST_", "TORVIK_"})});
    return probe.err.find("holds are not available") == std::string::npos;
}

std::vector<ExploreRow> rows() {
    std::vector<ExploreRow> table;
    for (const char* mode : {"racy_check_then_act", "racy_print_before_claim", "racy_hook_peeks",
                             "racy_hook_silent_claim", "racy_listener_reprints"})
        table.push_back({mode, TORVIK_FAKE_EXE, mode, 100, true});
    // One run at a time, so that the report shown is of the first run in the plan that fails:
    // over workers, a timing run that happens to reach the window may end first.
    for (const char* mode : {"racy_read_print_remove", "racy_print_then_rename",
                             "racy_send_in_place", "racy_listener_unfinished"})
        table.push_back({.name = mode,
                         .torvik = TORVIK_FAKE_EXE,
                         .mode = mode,
                         .runs = 20,
                         .faulty = true,
                         .jobs = 1,
                         .narrow = true});
    table.push_back({"correct_fast", TORVIK_FAKE_EXE, "correct_fast", 40, false, true, 8});
    // Its send returns once the listener has the message: the stream always delivers.
    table.push_back(
        {"correct_blocking_send", TORVIK_FAKE_EXE, "correct_blocking_send", 40, false, false, 8});
    table.push_back({"reference_plim", TORVIK_REFERENCE_EXE, "", 40, false, true, 8});
    table.push_back({"python_plim", TORVIK_SCRIPTED_EXE, "", 40, false, true, 8});
    return table;
}

// The last line of a json run: the exploration's summary.
json summary_of(const std::string& out) {
    std::istringstream lines(out);
    json last;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) last = json::parse(line, nullptr, false);
    return last;
}

void PrintTo(const ExploreRow& row, std::ostream* out) { *out << row.name; }

class Explore : public testing::TestWithParam<ExploreRow> {};

TEST_P(Explore, FindsEveryFaultAndFailsNoCorrectCli) {
    const ExploreRow& row = GetParam();
    if (row.narrow && !holds_here()) GTEST_SKIP() << "system-call holds are not available here";
    const test_support::TempDir dir{"torvik-explore"};
    fs::create_directory(dir / "tmp");
    const fs::path pid_file = dir / "listener.pid";
    const test_support::Finished run = test_support::run_child(
        {.program = row.torvik,
         .args = {"--explore", std::to_string(row.runs), "--seed", "1", "--jobs",
                  std::to_string(row.jobs), "--format", "json"},
         .env = test_support::environment_with({{"FAKE_PLIM_MODE", row.mode},
                                                {"FAKE_PLIM_PIDFILE", pid_file.string()},
                                                {"TMPDIR", (dir / "tmp").string()}},
                                               {"FAKE_PLIM_", "TEST_", "GTEST_"})});
    ASSERT_FALSE(run.timed_out);
    const json summary = summary_of(run.out);
    ASSERT_EQ(summary.value("type", ""), "explore") << run.out << run.err;
    EXPECT_EQ(run.exit_code, row.faulty ? 101 : 0) << run.err;
    if (row.faulty) {
        EXPECT_GE(summary.value("failed", 0), 1);
        EXPECT_TRUE(summary.contains("failing_seed"));
        // The failing run's report carries its seed and schedule.
        EXPECT_NE(run.out.find("\"event\":\"failed\""), std::string::npos);
        EXPECT_NE(run.out.find("\"schedule\":\""), std::string::npos) << run.out;
        // The failing run's timeline shows each call's hold points. A claimer's window of a
        // few system calls is found by a hold only, which the timeline shows too (the send's
        // window can be wide enough for a run that holds nothing).
        if (row.narrow) {
            EXPECT_NE(run.out.find("\"what\":\"hold point "), std::string::npos) << run.out;
        }
        if (row.narrow && row.mode.find("send") == std::string::npos &&
            row.mode.find("unfinished") == std::string::npos) {
            EXPECT_NE(run.out.find(" held at hold point "), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("\"what\":\"held at "), std::string::npos) << run.out;
        }
        // The workers that torvik ended after the failure say nothing of an interrupt.
        EXPECT_EQ(run.err.find("interrupted by"), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(summary.value("failed", -1), 0) << run.out;
        EXPECT_EQ(summary.value("runs", 0), row.runs);
        EXPECT_GT(summary.value("delivered_by_stream", 0), 0);
        if (row.both_paths) {
            EXPECT_GT(summary.value("delivered_by_hook", 0), 0);
        }
        // The coverage: every call's hold points, and how many were held.
        if (summary.contains("hold_points")) {
            for (const char* call : {"listener", "send", "hook-check"})
                EXPECT_TRUE(summary["hold_points"].contains(call)) << summary.dump();
            EXPECT_GT(summary["hold_points"]["listener"].value("held", 0), 0) << summary.dump();
            EXPECT_EQ(summary.value("learning_runs", -1), 1) << summary.dump();
        }
    }

    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "tmp"))
        left += " " + entry.path().string();
    EXPECT_EQ(left, "") << "left in TMPDIR";
    std::ifstream pid_text(pid_file);
    if (pid_t listener = 0; pid_text >> listener) {
        const bool gone = ::kill(listener, 0) != 0 && errno == ESRCH;
        EXPECT_TRUE(gone) << "listener " << listener << " outlived torvik";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Explore, testing::ValuesIn(rows()),
                         [](const auto& info) { return test_support::row_name(info.param.name); });

// The summary counts the runs with warnings by kind, in one process and across workers; under
// --strict the first such run fails the exploration and names its warning.
TEST(ExploreWarnings, CountedByKindAndFailingUnderStrict) {
    const std::string warning = "the listener exited 3 after the stop; expected exit 0";
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const auto explore = [&](std::vector<std::string> extra) {
            std::vector<std::string> args = {"--explore", "6",  "--seed",   "2",
                                             "--jobs",    jobs, "--format", "json"};
            args.insert(args.end(), extra.begin(), extra.end());
            return test_support::run_child(
                {.program = TORVIK_FAKE_EXE,
                 .args = args,
                 .env = test_support::environment_with(
                     {{"FAKE_PLIM_MODE", "exit3_at_stop"}},
                     {"FAKE_PLIM_", "TEST_", "GTEST_", "TORVIK_STRICT"})});
        };
        const test_support::Finished lenient = explore({});
        EXPECT_EQ(lenient.exit_code, 0) << lenient.out << lenient.err;
        const json summary = summary_of(lenient.out);
        EXPECT_EQ(summary.value("passed", 0), 6);
        EXPECT_EQ(summary.value("runs_with_warnings", 0), 6);
        // Beside the overload warnings that a loaded machine gives some runs.
        json kinds = summary.value("warnings_by_kind", json::object());
        for (auto kind = kinds.begin(); kind != kinds.end();)
            kind = kind.key().starts_with("the machine was overloaded: ") ? kinds.erase(kind)
                                                                          : std::next(kind);
        EXPECT_EQ(kinds, (json{{warning, 6}})) << summary;
        EXPECT_GT(summary.value("exec_time", 0.0), 0.5);

        const test_support::Finished strict = explore({"--strict"});
        EXPECT_EQ(strict.exit_code, 101) << strict.out << strict.err;
        // The one warning that fails it: an overload warning of a loaded machine fails none.
        EXPECT_NE(strict.out.find("makes a warning fail:\\n  warning: " + warning + "\""),
                  std::string::npos)
            << strict.out;
        EXPECT_TRUE(summary_of(strict.out).contains("failing_seed"));
    }
}

// The seconds since the epoch of "YYYY-MM-DDTHH:MM:SS", local time or, with a final Z, UTC.
std::optional<std::time_t> seconds_of(const std::string& stamp) {
    std::tm parts{};
    std::istringstream text(stamp);
    text >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    if (text.fail()) return std::nullopt;
    if (stamp.ends_with("Z")) return ::timegm(&parts);
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// Under --explore the reports are the exploration's: started when it started, lasting as long
// as all its runs (each waits 0.5 s for the listener to settle), in one process and in workers.
TEST(ExploreReport, JunitAndJsonCarryTheStartAndTheWholeDuration) {
    constexpr int runs = 4;
    for (const char* jobs : {"1", "2"}) {
        for (const char* format : {"junit", "json"}) {
            SCOPED_TRACE(std::string(format) + " --jobs " + jobs);
            const std::time_t before = std::time(nullptr);
            const test_support::Finished run = test_support::run_child(
                {.program = TORVIK_REFERENCE_EXE,
                 .args = {"--explore", std::to_string(runs), "--jobs", jobs, "--format", format},
                 .env = test_support::environment_with({}, {"TEST_", "GTEST_"})});
            ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
            std::smatch stamp, took;
            const bool junit = std::string_view(format) == "junit";
            ASSERT_TRUE(
                std::regex_search(run.out, stamp,
                                  std::regex(junit ? R"re(<testsuite [^>]*timestamp="([^"]+)")re"
                                                   : R"re("started_at":"([^"]+)")re")))
                << run.out;
            ASSERT_TRUE(std::regex_search(
                run.out, took,
                std::regex(junit ? R"re(<testsuite [^>]* time="([0-9.]+)")re"
                                 : R"re("type":"suite","event":"ok".*"exec_time":([0-9.]+))re")))
                << run.out;
            const std::optional<std::time_t> started = seconds_of(stamp[1].str());
            ASSERT_TRUE(started) << stamp[1];
            EXPECT_LE(std::abs(std::difftime(*started, before)), 2.0) << stamp[1];
            // The runs of the one process that reported; with two, it has half of them.
            const double settles = 0.5 * runs / std::stoi(jobs);
            EXPECT_GE(std::stod(took[1].str()), settles) << took[1];
        }
    }
}

// Under --explore the pretty report's head is written before the first run, so that a long
// exploration shows what it runs; the shown run's report follows without it, its line naming
// the run it times, and the closing line still counts the case.
TEST(ExploreReport, PrettyHeadComesBeforeTheRuns) {
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const test_support::TempDir dir{"torvik-explore"};
        test_support::ChildProcess torvik(
            {.program = TORVIK_REFERENCE_EXE,
             .args = {"--explore", "4", "--seed", "1", "--jobs", jobs},
             .env = test_support::environment_with({{"TMPDIR", dir.path().string()}},
                                                   {"TEST_", "GTEST_"})});
        ASSERT_TRUE(torvik.read_until(
            [](const std::string& out, const std::string&) {
                return out.find("running 1 case\n") != std::string::npos;
            },
            std::chrono::seconds(30)));
        // Each run waits 0.5 s for its listener to settle: no run has ended by now.
        const std::string head = torvik.out();
        EXPECT_TRUE(std::regex_match(head, std::regex("plim under test: [^\n]+\nrunning 1 case\n")))
            << head;
        const test_support::Finished run = torvik.finish();
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_TRUE(run.out.starts_with(head)) << run.out;
        EXPECT_EQ(run.out.find("running 1 case", head.size()), std::string::npos) << run.out;
        EXPECT_TRUE(std::regex_search(
            run.out, std::regex(R"(\ntest \S+ \.\.\. ok \([0-9.]+s for run [1-4] of 4\)\n)")))
            << run.out;
        EXPECT_NE(run.out.find("\nresult: 1 passed, 0 failed, 0 skipped\n"), std::string::npos)
            << run.out;
    }
}

// A failing exploration in one process stops at its failure: the failed run is the last one
// explored, and its line says so by number.
TEST(ExploreReport, TheFailedRunsLineNamesItsRun) {
    const test_support::Finished run = test_support::run_child(
        {.program = TORVIK_FAKE_EXE,
         .args = {"--explore", "100", "--seed", "1", "--color", "never"},
         .env = test_support::environment_with({{"FAKE_PLIM_MODE", "racy_check_then_act"}},
                                               {"FAKE_PLIM_", "TEST_", "GTEST_"})});
    ASSERT_EQ(run.exit_code, 101) << run.out << run.err;
    std::smatch line, summary;
    ASSERT_TRUE(std::regex_search(
        run.out, line, std::regex(R"(\.\.\. FAILED \([0-9.]+s for run (\d+) of 100\)\n)")))
        << run.out;
    ASSERT_TRUE(std::regex_search(run.out, summary, std::regex(R"(explored (\d+) of 100 run)")))
        << run.out;
    EXPECT_EQ(line[1], summary[1]) << run.out;
    EXPECT_NE(run.out.find("\nresult: 0 passed, 1 failed, 0 skipped\n"), std::string::npos)
        << run.out;
}

// The report's line of the case's run: the one with its seed.
json case_line(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (json parsed = json::parse(line, nullptr, false); parsed.contains("seed")) return parsed;
    return {};
}

// The seed that an exploration names for its failure is the one its failing run ran (a worker's
// aimed seed, not its place in the plan), and a replay of it draws the same schedule.
TEST(ExploreReport, TheFailingSeedReplaysTheScheduleThatFailed) {
    if (!holds_here()) GTEST_SKIP() << "system-call holds are not available here";
    const auto torvik = [](std::vector<std::string> args) {
        args.insert(args.end(), {"--format", "json"});
        return test_support::run_child(
            {.program = TORVIK_FAKE_EXE,
             .args = args,
             .env = test_support::environment_with({{"FAKE_PLIM_MODE", "racy_read_print_remove"}},
                                                   {"FAKE_PLIM_", "TEST_", "GTEST_", "TORVIK_"})});
    };
    const test_support::Finished explored = torvik({"--explore", "20", "--seed", "1", "-j", "2"});
    ASSERT_EQ(explored.exit_code, 101) << explored.out << explored.err;
    const json failed = case_line(explored.out);
    ASSERT_TRUE(failed.contains("schedule")) << explored.out;
    const std::string seed = summary_of(explored.out).value("failing_seed", "");
    EXPECT_EQ(failed.value("seed", ""), seed) << explored.out;
    const test_support::Finished replayed = torvik({"--seed", seed});
    // A run names its schedule by what it did: a hold the replay did not reach is named so.
    const auto drawn = [](std::string words) {
        for (const char* done : {", which it did not reach", ", which it passed unheld",
                                 ": it held nothing", " was to be"})
            for (std::size_t at; (at = words.find(done)) != std::string::npos;)
                words.erase(at, std::string_view(done).size());
        return words;
    };
    EXPECT_EQ(drawn(case_line(replayed.out).value("schedule", "")),
              drawn(failed.value("schedule", "?")))
        << replayed.out << replayed.err;
}

// A run that fails before the case could run offers no seed to replay, in one process or over
// workers: its thread cannot be started (a stack limit far beyond the memory), or the plim
// cannot be (a path that does not exist).
TEST(ExploreReport, AFailureBeforeTheCaseRanOffersNoReplay) {
    const struct {
        const char* what;
        std::vector<std::string> command;
        const char* failure;
    } rows[] = {
        {"no thread",
         {"/usr/bin/prlimit", "--stack=" + std::to_string(1ULL << 40), TORVIK_REFERENCE_EXE},
         "failed to start the case's thread: "},
        {"no plim", {TORVIK_NOCLI_EXE}, "spawn failed: "},
    };
    for (const auto& row : rows)
        for (const char* jobs : {"1", "2"}) {
#if defined(__SANITIZE_THREAD__)
            // ThreadSanitizer's runtime cannot map its memory under such a stack limit.
            if (row.command.size() > 1) continue;
#endif
            std::vector<std::string> args(row.command.begin() + 1, row.command.end());
            args.insert(args.end(), {"--explore", "4", "--jobs", jobs, "--color", "never"});
            const test_support::Finished run = test_support::run_child(
                {.program = row.command.front(),
                 .args = args,
                 .env = test_support::environment_with({}, {"TEST_", "GTEST_", "TORVIK_"})});
            ASSERT_EQ(run.exit_code, 101) << row.what << jobs << run.out << run.err;
            EXPECT_NE(run.out.find(row.failure), std::string::npos) << row.what << run.out;
            EXPECT_EQ(run.out.find("replay the failing run"), std::string::npos)
                << row.what << run.out;
            EXPECT_NE(run.out.find(" failed before the case could run (see the failure): no "
                                   "seed replays that\n"),
                      std::string::npos)
                << row.what << run.out;
        }
}

// A plim whose listener writes no info.json fails every run before any hold or stop can take
// effect: the exploration still fails, and says in every format, in one process and over
// workers, that the failure came before its schedule changed anything, with its moment; the
// seed is offered as a replay that may pass, never as a race to replay, and the failed run's
// schedule says that it held nothing.
TEST(ExploreReport, AFailureBeforeTheScheduleIsNoRaceToReplay) {
    for (const char* jobs : {"1", "2"})
        for (const char* format : {"pretty", "json", "junit"}) {
            SCOPED_TRACE(std::string(format) + " --jobs " + jobs);
            const test_support::Finished run = test_support::run_child(
                {.program = TORVIK_FAKE_EXE,
                 .args = {"--explore", "6", "--seed", "4", "--jobs", jobs, "--format", format,
                          "--color", "never"},
                 .env = test_support::environment_with({{"FAKE_PLIM_MODE", "no_info"}},
                                                       {"FAKE_PLIM_", "TEST_", "GTEST_"})});
            ASSERT_EQ(run.exit_code, 101) << run.out << run.err;
            const std::string all = run.out + run.err;
            EXPECT_TRUE(std::regex_search(
                all,
                std::regex(R"(it failed at [0-9]+\.[0-9] ms, before its schedule changed )"
                           R"(anything \(info\.json missing: [^\n]*\): this is not a race a )"
                           R"(schedule made, and a replay of its seed may pass: [^\n]* --seed )"
                           R"([0-9]+)")))
                << all;
            EXPECT_EQ(all.find("replay the failing run"), std::string::npos) << all;
            if (std::string_view(format) != "json") continue;
            const json summary = summary_of(run.out);
            EXPECT_TRUE(summary.contains("failing_seed")) << summary;
            EXPECT_TRUE(summary["failed_before_schedule"]
                            .value("what", "")
                            .starts_with("info.json missing: "))
                << summary;
            EXPECT_GT(summary["failed_before_schedule"].value("at_ms", 0.0), 0.0) << summary;
            const std::string schedule = case_line(run.out).value("schedule", "");
            EXPECT_TRUE(schedule.find(" held at ") == std::string::npos ||
                        schedule.ends_with(": it held nothing"))
                << schedule;
        }
}

// With holds forced off, one line says so (from the coordinator, not from every worker), the
// runs use timing schedules alone, and no coverage is claimed.
TEST(ExploreFallback, WithoutHoldsOneLineAndTimingAlone) {
    const test_support::Finished run =
        test_support::run_child({.program = TORVIK_REFERENCE_EXE,
                                 .args = {"--explore", "6", "--seed", "3", "--jobs", "2"},
                                 .env = test_support::environment_with(
                                     {{"TORVIK_NO_HOLDS", "1"}}, {"TEST_", "GTEST_", "TORVIK_"})});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string line =
        "holds are not available here (TORVIK_NO_HOLDS=1 is set): exploring with timing "
        "schedules alone\n";
    const std::size_t at = run.err.find(line);
    EXPECT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(line, at + 1), std::string::npos) << "said more than once";
    EXPECT_NE(run.out.find("explored 6 of 6 run(s)"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("holds: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" held at "), std::string::npos) << run.out;
}

// Exploring without holds is a warning of the exploration, with its reason, in every report
// format: --strict (or TORVIK_STRICT=1) fails it, though no run failed, and offers no seed to
// replay; in one process and over workers.
TEST(ExploreFallback, WithoutHoldsAWarningThatStrictFails) {
    const std::string warning = "explored without holds (TORVIK_NO_HOLDS=1 is set)";
    const struct {
        const char* format;
        const char* strict;  // "--strict", "TORVIK_STRICT", or "" for neither
        std::vector<std::string> says;
    } cases[] = {
        {"pretty", "", {"\nwarning: " + warning}},
        {"pretty", "--strict", {"makes a warning fail:\n  warning: " + warning}},
        {"json", "", {}},
        {"json", "TORVIK_STRICT", {"makes a warning fail:\\n  warning: " + warning}},
        {"junit", "--strict", {"<failure type=\"failure\" message=\"", "warning: " + warning}},
    };
    for (const char* jobs : {"1", "2"}) {
        for (const auto& row : cases) {
            const std::string strict = row.strict;
            SCOPED_TRACE(std::string(row.format) + " " + strict + " --jobs " + jobs);
            std::vector<std::string> args = {"--explore", "2",    "--seed",   "3",
                                             "--jobs",    jobs,   "--format", row.format,
                                             "--color",   "never"};
            if (strict == "--strict") args.push_back(strict);
            test_support::EnvPairs env = {{"TORVIK_NO_HOLDS", "1"}};
            if (strict == "TORVIK_STRICT") env.emplace_back("TORVIK_STRICT", "1");
            const test_support::Finished run = test_support::run_child(
                {.program = TORVIK_REFERENCE_EXE,
                 .args = args,
                 .env = test_support::environment_with(env, {"TEST_", "GTEST_", "TORVIK_"})});
            EXPECT_EQ(run.exit_code, strict.empty() ? 0 : 101) << run.out << run.err;
            for (const std::string& text : row.says)
                EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
            EXPECT_EQ(run.out.find("replay the failing run"), std::string::npos) << run.out;
            if (std::string_view(row.format) == "json") {
                const json summary = summary_of(run.out);
                ASSERT_EQ(summary.value("warnings", json::array()).size(), 1u) << summary;
                EXPECT_TRUE(summary["warnings"][0].get<std::string>().starts_with(warning))
                    << summary;
                EXPECT_EQ(summary.value("event", ""), strict.empty() ? "ok" : "failed");
                EXPECT_EQ(summary.value("failed", -1), 0) << summary;
                EXPECT_FALSE(summary.contains("failing_seed")) << summary;
            }
        }
    }
}

// A plim whose listener installs a seccomp listener of its own (a sandboxing tool) cannot run
// under the holds: the kernel refuses it with EBUSY. The failing run says why and how to
// explore without holds; without them it passes.
TEST(ExploreOwnListener, TheRunSaysTheHoldsTookTheListener) {
    if (!holds_here()) GTEST_SKIP() << "system-call holds are not available here";
    const auto explore = [](std::vector<std::pair<std::string, std::string>> env) {
        env.emplace_back("FAKE_PLIM_MODE", "own_seccomp_listener");
        return test_support::run_child({.program = TORVIK_FAKE_EXE,
                                        .args = {"--explore", "2", "--seed", "1", "--jobs", "1"},
                                        .env = test_support::environment_with(
                                            env, {"FAKE_PLIM_", "TEST_", "GTEST_", "TORVIK_"})});
    };
    const test_support::Finished held = explore({});
    EXPECT_EQ(held.exit_code, 101) << held.out << held.err;
    EXPECT_NE(held.out.find("warning: the listener's seccomp() with a new listener failed "
                            "(EBUSY): torvik's holds hold the one listener of its filter chain"),
              std::string::npos)
        << held.out;
    EXPECT_NE(held.out.find("explore without holds with TORVIK_NO_HOLDS=1"), std::string::npos);
    EXPECT_NE(held.out.find("listener  seccomp() with a new listener: the kernel refuses it"),
              std::string::npos)
        << held.out;
    const test_support::Finished unheld = explore({{"TORVIK_NO_HOLDS", "1"}});
    EXPECT_EQ(unheld.exit_code, 0) << unheld.out << unheld.err;
}

// Shard variables, or a bound on a worker's run, that make no sense stop the exploration
// before any run, as GoogleTest does: exit 2 and one line that names them.
TEST(ExploreShards, BadVariablesAreAUsageError) {
    constexpr const char* shards = "error: invalid shard: ";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        const char* error = shards;
        const char* jobs = "1";
    } rows[] = {
        {"not a number", {{"TEST_TOTAL_SHARDS", "four"}, {"TEST_SHARD_INDEX", "0"}}},
        {"no shards", {{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "0"}}},
        {"index past the last", {{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "4"}}},
        {"index missing", {{"TEST_TOTAL_SHARDS", "4"}}},
        {"negative index", {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "-1"}}},
        {"GitLab's index from 0", {{"CI_NODE_TOTAL", "4"}, {"CI_NODE_INDEX", "0"}}},
        {"GitLab's index past the last", {{"CI_NODE_TOTAL", "4"}, {"CI_NODE_INDEX", "5"}}},
        {"GitLab's index missing", {{"CI_NODE_TOTAL", "4"}}},
        {"run bound not a number",
         {{"TORVIK_LONGEST_RUN_MS", "soon"}},
         "error: invalid TORVIK_LONGEST_RUN_MS=\"soon\" ",
         "2"},
        {"no run bound",
         {{"TORVIK_LONGEST_RUN_MS", "0"}},
         "error: invalid TORVIK_LONGEST_RUN_MS",
         "2"},
    };
    for (const auto& row : rows) {
        const test_support::Finished run =
            test_support::run_child({.program = TORVIK_FAKE_EXE,
                                     .args = {"--explore", "4", "--seed", "1", "--jobs", row.jobs},
                                     .env = test_support::environment_with(
                                         row.env, {"FAKE_PLIM_", "TEST_", "GTEST_", "CI_NODE_"})});
        EXPECT_EQ(run.exit_code, 2) << row.what;
        EXPECT_EQ(run.out, "") << row.what;
        EXPECT_TRUE(run.err.starts_with(row.error)) << row.what << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << row.what << run.err;
    }
}

// The processes that carry `tmpdir`, or a directory in it, as their TMPDIR: what a run under it
// started (each exploration worker gets a TMPDIR of its own in it).
std::vector<std::string> processes_under(const fs::path& tmpdir) {
    const std::string marker = std::string(1, '\0') + "TMPDIR=" + tmpdir.string();
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        const std::string text = '\0' + std::string((std::istreambuf_iterator<char>(environ)), {});
        for (std::size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + 1)) {
            const char next = at + marker.size() < text.size() ? text[at + marker.size()] : '\0';
            if (next == '\0' || next == '/') {
                found.push_back(entry.path().filename());
                break;
            }
        }
    }
    return found;
}

// A TMPDIR of its own for one torvik, in which what its runs leave behind is looked for.
struct RunDir {
    RunDir() { fs::create_directory(tmp()); }
    fs::path tmp() const { return dir / "tmp"; }
    // No home left in the TMPDIR and no process that carries it; what is left (ours, stopped
    // ones too) is killed.
    void expect_nothing_left() const {
        EXPECT_TRUE(fs::is_empty(tmp())) << "a home was left behind";
        const std::vector<std::string> left = processes_under(tmp());
        EXPECT_EQ(left, std::vector<std::string>{}) << "processes outlived torvik";
        for (const std::string& pid : left) ::kill(std::stoi(pid), SIGKILL);
    }
    test_support::TempDir dir{"torvik-explore"};
};

// The parent of pid; 0 once it is gone.
pid_t parent_of(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(name_end + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// The exploration workers of the torvik at `coordinator`: the children that run as workers of
// its run process (the child of the keeper the test started). A process that ends while it is
// read is left out.
std::vector<pid_t> workers_of(pid_t coordinator) {
    std::vector<pid_t> workers;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        try {
            std::ifstream stat_file(entry.path() / "stat");
            std::string stat;
            std::getline(stat_file, stat);
            const std::size_t name_end = stat.rfind(')');
            if (name_end == std::string::npos) continue;
            std::istringstream fields(stat.substr(name_end + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
            const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
            if (parent != coordinator && parent_of(parent) != coordinator) continue;
            if (args.find("--explore-worker") != std::string::npos)
                workers.push_back(std::stoi(entry.path().filename().string()));
        } catch (const std::ios_base::failure&) {
            // Gone as it was read (ESRCH).
        }
    }
    return workers;
}

// The children of pid, alive or not yet reaped, from each of its threads' list: quick enough
// to catch a child that lives for a moment.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code gone;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child = 0; list >> child;) children.push_back(child);
    }
    return children;
}

// More workers than CPUs would starve the case's fixed waits: --jobs is capped, with a note,
// and the runs still pass.
TEST(ExploreJobs, MoreJobsThanCpusAreCappedWithANote) {
    const test_support::TempDir dir{"torvik-explore"};
    test_support::ChildProcess torvik(
        {.program = TORVIK_REFERENCE_EXE,
         .args = {"--explore", "4", "--seed", "1", "--jobs", "256"},
         .env = test_support::environment_with({{"TMPDIR", dir.path().string()}},
                                               {"TEST_", "GTEST_"})});
    const test_support::Finished run = torvik.finish();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus < 256) {
        EXPECT_NE(run.err.find("note: --jobs 256 capped to "), std::string::npos) << run.err;
    }
    EXPECT_NE(run.out.find("explored 4 of 4 run(s)"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// However many workers a shard has, it makes one learning run: its coordinator's, whose hold
// points aim every worker's runs from their first.
TEST(ExploreJobs, AShardMakesOneLearningRunWhateverItsWorkers) {
    if (!holds_here()) GTEST_SKIP() << "system-call holds are not available here";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> jobs;
        int runs;
    } rows[] = {
        {"three workers", {}, {"--jobs", "3"}, 12},
        {"auto", {}, {"--jobs", "auto"}, 12},
        {"a shard of two, three workers",
         {{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "1"}},
         {"--jobs", "3"},
         6},
    };
    for (const auto& row : rows) {
        const test_support::TempDir dir{"torvik-explore"};
        std::vector<std::pair<std::string, std::string>> env = row.env;
        env.emplace_back("TMPDIR", dir.path().string());
        std::vector<std::string> args = {"--explore", "12", "--seed", "5", "--format", "json"};
        args.insert(args.end(), row.jobs.begin(), row.jobs.end());
        test_support::ChildProcess torvik(
            {.program = TORVIK_REFERENCE_EXE,
             .args = args,
             .env = test_support::environment_with(env, {"TEST_", "GTEST_"})});
        const test_support::Finished run = torvik.finish();
        EXPECT_EQ(run.exit_code, 0) << row.what << run.out << run.err;
        const json summary = summary_of(run.out);
        EXPECT_EQ(summary.value("runs", 0), row.runs) << row.what << run.out;
        EXPECT_EQ(summary.value("learning_runs", -1), 1) << row.what << run.out;
        EXPECT_TRUE(fs::is_empty(dir.path())) << row.what;
    }
}

// A shard explores its share of the runs, and its summary counts that share with the index as
// its variable has it: more shards than runs leave some with none. GitLab's CI_NODE_* (from 1)
// is honoured as it is, and its CI_NODE_TOTAL=1 alone (a job that is not parallel) is no shard.
// Honoured shards create Bazel's TEST_SHARD_STATUS_FILE.
TEST(ExploreJobs, AShardCountsItsShareOfTheRuns) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        const char* expected;
    } rows[] = {
        {"first",
         {{"TEST_TOTAL_SHARDS", "8"}, {"TEST_SHARD_INDEX", "0"}},
         "explored 1 of 1 run(s) of shard 0 of 8 (4 in all)"},
        {"past the runs",
         {{"TEST_TOTAL_SHARDS", "8"}, {"TEST_SHARD_INDEX", "5"}},
         "explored 0 of 0 run(s) of shard 5 of 8 (4 in all)"},
        {"GitLab's first",
         {{"CI_NODE_TOTAL", "8"}, {"CI_NODE_INDEX", "1"}},
         "explored 1 of 1 run(s) of shard 1 of 8 (4 in all)"},
        {"GitLab's last",
         {{"CI_NODE_TOTAL", "3"}, {"CI_NODE_INDEX", "3"}},
         "explored 1 of 1 run(s) of shard 3 of 3 (4 in all)"},
        {"GitLab, not parallel", {{"CI_NODE_TOTAL", "1"}}, "explored 4 of 4 run(s) from seed"},
        {"Bazel's before GitLab's",
         {{"TEST_TOTAL_SHARDS", "2"},
          {"TEST_SHARD_INDEX", "1"},
          {"CI_NODE_TOTAL", "8"},
          {"CI_NODE_INDEX", "1"}},
         "explored 2 of 2 run(s) of shard 1 of 2 (4 in all)"},
    };
    for (const auto& row : rows) {
        const test_support::TempDir dir{"torvik-explore"};
        const test_support::TempDir status_dir{"torvik-shard-status"};
        const fs::path status = status_dir.path() / "status";
        std::vector<std::pair<std::string, std::string>> env = row.env;
        env.insert(env.end(),
                   {{"TMPDIR", dir.path().string()}, {"TEST_SHARD_STATUS_FILE", status.string()}});
        test_support::ChildProcess torvik(
            {.program = TORVIK_REFERENCE_EXE,
             .args = {"--explore", "4", "--jobs", "2"},
             .env = test_support::environment_with(env, {"TEST_", "GTEST_", "CI_NODE_"})});
        const test_support::Finished run = torvik.finish();
        EXPECT_EQ(run.exit_code, 0) << row.what << run.out << run.err;
        EXPECT_NE(run.out.find(row.expected), std::string::npos) << row.what << run.out;
        const bool sharded = std::string_view(row.expected).find(" of shard ") != std::string::npos;
        EXPECT_EQ(fs::exists(status), sharded) << row.what;
    }
}

// A worker that is killed, or stopped when Ctrl-C comes, cannot clean up after itself: the
// coordinator does, and nothing of the worker's runs is left.
TEST(ExploreInterrupt, AWorkerKilledOrStoppedLeavesNothing) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped, then Ctrl-C" : "killed");
        const RunDir dir;
        test_support::ChildProcess torvik(
            {.program = TORVIK_REFERENCE_EXE,
             .args = {"--explore", "24", "--jobs", "2"},
             .env = test_support::environment_with({{"TMPDIR", dir.tmp().string()}},
                                                   {"TEST_", "GTEST_"})});
        // The workers start once the coordinator's learning run has ended.
        std::vector<pid_t> workers;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (workers.size() < 2 && !torvik.has_exited() &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            workers = workers_of(torvik.pid());
        }
        ASSERT_EQ(workers.size(), 2u);
        ::kill(workers[0], stopped ? SIGSTOP : SIGKILL);
        if (stopped) torvik.send_signal(SIGINT);
        const test_support::Finished run = torvik.finish();
        EXPECT_EQ(run.exit_code, stopped ? 130 : 101) << run.err;
        if (!stopped) {
            EXPECT_NE(run.err.find("ended with signal 9"), std::string::npos) << run.err;
        }
        dir.expect_nothing_left();
    }
}

// Whether a child of `worker` is in a run: a listener of the fake plim's.
bool in_a_run(pid_t worker) {
    for (const pid_t child : children_of(worker)) {
        std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
        const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
        if (args.find(std::string(1, '\0') + "listen") != std::string::npos) return true;
    }
    return false;
}

// A worker stopped and never continued (no Ctrl-C) ends no more runs, and one that the
// coordinator ends after a failure elsewhere does not end either: once a run's bound has passed
// without a run (or since it was ended), the coordinator kills it and what its run started,
// ends the other worker, and fails the exploration with a line that names it.
TEST(ExploreInterrupt, AWorkerStoppedForGoodEndsTheExplorationAsFailedToRun) {
    const struct {
        const char* what;
        const char* mode;
        bool in_a_run;     // stopped in the middle of a run, else as soon as it is seen
        bool other_fails;  // every run fails: the other worker's first one ends the exploration
    } rows[] = {
        {"stopped in a run", "correct_fast", true, false},
        // Without holds there is no learning run, which would fail before the workers start.
        {"stopped while the other fails", "neither", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const RunDir dir;
        test_support::ChildProcess torvik(
            {.program = TORVIK_FAKE_EXE,
             .args = {"--explore", "200", "--seed", "1", "--jobs", "2", "--color", "never"},
             .env = test_support::environment_with({{"TMPDIR", dir.tmp().string()},
                                                    {"FAKE_PLIM_MODE", row.mode},
                                                    {"TORVIK_NO_HOLDS", row.other_fails ? "1" : ""},
                                                    {"TORVIK_LONGEST_RUN_MS", "8000"}},
                                                   {"FAKE_PLIM_", "TEST_", "GTEST_"})});
        std::optional<pid_t> stopped;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopped && !torvik.has_exited() && std::chrono::steady_clock::now() < give_up) {
            for (const pid_t worker : workers_of(torvik.pid()))
                if (!row.in_a_run || in_a_run(worker)) {
                    if (::kill(worker, SIGSTOP) == 0) stopped = worker;
                    break;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const test_support::Finished run = torvik.finish(std::chrono::seconds(60));
        // Before anything else: what is left, the stopped worker above all, is gone after this.
        dir.expect_nothing_left();
        ASSERT_TRUE(stopped) << "no worker was seen in a run";
        ASSERT_FALSE(run.timed_out) << "the exploration waited for its stopped worker";
        EXPECT_EQ(run.exit_code, 101) << run.err;
        const std::regex named(
            "error: exploration worker [12] \\(pid " + std::to_string(*stopped) +
            "\\) ended no run for [0-9.]+s, longer than a run may take \\(8\\.0s\\), and is "
            "stopped: it was killed, and its runs are lost\n");
        EXPECT_TRUE(std::regex_search(run.err, named)) << run.err;
        // The other worker went on with its runs: it was ended, not named.
        EXPECT_EQ(run.err.find("ended no run"), run.err.rfind("ended no run")) << run.err;
        // A run failed: its seed is offered (as a race, or as a failure before its schedule).
        EXPECT_EQ(std::regex_search(run.out, std::regex("(replay the failing run|a replay of its "
                                                        "seed may pass): ")),
                  row.other_fails)
            << run.out;
    }
}

// A worker killed as soon as it has a child: its first run's first call, caught as it starts
// (mostly before its exec). The call comes back to the coordinator, the subreaper of what its
// workers start, and ends with the worker; the exploration ends, failed (the worker's run is
// lost: the other's pass is no pass of the exploration), with the worker named, its home
// removed and nothing left running. A try in which torvik ended before a worker was seen with
// a child (a loaded machine) is made again.
TEST(ExploreInterrupt, AWorkerKilledAtItsFirstChildLeavesTheExplorationToEnd) {
    int caught = 0;
    for (int attempt = 0; attempt < 30 && caught < 3; ++attempt) {
        const RunDir dir;
        test_support::ChildProcess torvik(
            {.program = TORVIK_REFERENCE_EXE,
             .args = {"--explore", "2", "--jobs", "2"},
             .env = test_support::environment_with({{"TMPDIR", dir.tmp().string()}},
                                                   {"TEST_", "GTEST_"})});
        bool killed = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The workers are the children of torvik's run process that run as workers (the run
        // process makes the learning run itself: its calls are its children too); a worker
        // makes one run, so the first child seen is of its first.
        while (!killed && !torvik.has_exited() && std::chrono::steady_clock::now() < give_up)
            for (const pid_t worker : workers_of(torvik.pid()))
                if (!children_of(worker).empty()) {
                    killed = ::kill(worker, SIGKILL) == 0;
                    break;
                }
        const test_support::Finished run = torvik.finish(std::chrono::seconds(20));
        const std::vector<std::string> left = processes_under(dir.tmp());
        for (const std::string& pid : left) ::kill(std::stoi(pid), SIGKILL);  // ours
        ASSERT_FALSE(run.timed_out) << "the exploration waited for its killed worker's pipes";
        if (!killed) continue;
        ++caught;
        EXPECT_EQ(run.exit_code, 101) << run.err;
        EXPECT_NE(run.err.find("ended with signal 9"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_empty(dir.tmp())) << "a home was left behind";
        EXPECT_EQ(left, std::vector<std::string>{}) << "processes outlived torvik";
    }
    EXPECT_GT(caught, 0) << "no worker was ever seen with a child";
}

// The worker of the torvik at `coordinator` whose listener has left a daemon (the fake's mode
// daemon_stdout: a child in a session of its own), from the pids that the fake's pid file names.
std::optional<pid_t> worker_with_daemon(pid_t coordinator, const fs::path& pid_file) {
    std::vector<pid_t> named;
    std::ifstream lines(pid_file);
    for (pid_t pid = 0; lines >> pid;) named.push_back(pid);
    const std::vector<pid_t> workers = workers_of(coordinator);
    for (const pid_t listener : named)
        for (const pid_t daemon : named)
            if (const pid_t worker = parent_of(listener);
                parent_of(daemon) == listener &&
                std::find(workers.begin(), workers.end(), worker) != workers.end())
                return worker;
    return std::nullopt;
}

// Ctrl-C after a worker was killed, or stopped: the worker's listener comes back to the
// coordinator, and the daemon that the listener left in a session of its own comes back only
// as the listener dies. The coordinator's interrupt ends both before it exits.
TEST(ExploreInterrupt, CtrlCAfterAWorkerIsLostEndsWhatItsListenerLeft) {
    for (const int signal_number : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(sigabbrev_np(signal_number));
        const RunDir dir;
        const fs::path pids = dir.dir / "pids";
        test_support::ChildProcess torvik(
            {.program = TORVIK_FAKE_EXE,
             .args = {"--explore", "8", "--jobs", "2"},
             .env = test_support::environment_with({{"TMPDIR", dir.tmp().string()},
                                                    {"FAKE_PLIM_MODE", "stream,daemon_stdout"},
                                                    {"FAKE_PLIM_PIDFILE", pids.string()}},
                                                   {"FAKE_PLIM_", "TEST_", "GTEST_"})});
        std::optional<pid_t> worker;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!worker && !torvik.has_exited() && std::chrono::steady_clock::now() < give_up) {
            worker = worker_with_daemon(torvik.pid(), pids);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(worker) << "no worker's listener left its daemon";
        ::kill(*worker, signal_number);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        torvik.send_signal(SIGINT);
        const test_support::Finished run = torvik.finish();
        EXPECT_EQ(run.exit_code, 130) << run.err;
        dir.expect_nothing_left();
    }
}

// A signal to an exploration spread over workers reaches each worker, which ends its run as an
// interrupted torvik does: the homes are removed and every plim process is gone.
TEST(ExploreInterrupt, WorkersEndTheirRunsAndLeaveNothing) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        const RunDir dir;
        test_support::ChildProcess torvik(
            {.program = TORVIK_REFERENCE_EXE,
             .args = {"--explore", "40", "--jobs", "4"},
             .env = test_support::environment_with({{"TMPDIR", dir.tmp().string()}},
                                                   {"TEST_", "GTEST_"})});
        // In the middle of the runs: each worker is in one by now.
        (void)torvik.read_until([](const std::string&, const std::string&) { return false; },
                                std::chrono::milliseconds(1500));
        torvik.send_signal(signal_number);
        const test_support::Finished run = torvik.finish();
        EXPECT_EQ(run.exit_code, 128 + signal_number) << run.err;
        EXPECT_NE(run.err.find("torvik: interrupted by SIG"), std::string::npos) << run.err;
        dir.expect_nothing_left();
    }
}

}  // namespace
