// A running torvik (built against the fake plim) meets a signal, or a limit on its descriptors:
// it ends with 128 + the signal and one true line on stderr, or runs to its own end, and either
// way leaves nothing behind: nothing in its TMPDIR, and none of the processes that the fake's
// calls started (the fake names them in its pid file) still running.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace test_support = torvik::test_support;
using namespace std::chrono_literals;

// Far above any row's run; a torvik that hangs is killed and the row fails.
constexpr auto run_limit = 60s;
// How long after a SIGKILL of torvik the processes of its run may take to be gone. On a quiet
// machine they are gone within 2 s (the kill storm measures it: scripts/interrupt_storm.py
// --kill); the bound leaves room for a loaded machine and the sanitizers' slower processes, and
// stays far below what the run would take by itself (an exploration's shard of 25 runs, a
// listener that waits for ever), so that nothing it checks is left to time.
constexpr auto gone_bound = 8s;
constexpr nlink_t litter_dirs = 3000;  // as the fake leaves them in mode litter

using test_support::lines_of;
using test_support::read_text;

// Whether pid runs on after a second: a SIGKILL sent to a process that torvik does not reap
// itself takes effect a moment later. A zombie does not run.
bool still_running(pid_t pid) {
    for (int tries = 0; tries < 100; ++tries) {
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat").value_or("");
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Limits {
    std::optional<rlim_t> descriptors;  // RLIMIT_NOFILE
    // Without the capabilities that let root pass over file permissions, a directory at mode 0
    // stops root too, as it stops any other user.
    bool obey_file_permissions = false;
};

// The command that starts torvik under `limits`: util-linux's setpriv drops the capabilities
// from the bounding set (as root; another user has none to drop) and its prlimit sets the
// descriptor limit; each execs the next, so that torvik runs as the child itself.
std::vector<std::string> command_under(const Limits& limits) {
    std::vector<std::string> command;
    if (limits.obey_file_permissions && ::geteuid() == 0)
        command.insert(
            command.end(),
            {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"});
    if (limits.descriptors) {
        const std::string limit = std::to_string(*limits.descriptors);
        command.insert(command.end(),
                       {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
    }
    command.push_back(TORVIK_FAKE_EXE);
    return command;
}

// One torvik run in a directory of its own, with `args` ("{base}" in one stands for that
// directory): base/tmp is its TMPDIR, its stdout, its stderr and the fake's pid file lie beside it.
// Stdin is /dev/null. Releasing the run kills and reaps a torvik that still runs, and whatever the
// pid file names.
class TorvikRun {
public:
    TorvikRun(const std::string& mode, const Limits& limits,
              const std::vector<std::string>& args = {})
        : base_("torvik-interrupt") {
        fs::create_directory(tmp());
        std::vector<std::string> command = command_under(limits);
        for (std::string arg : args) {
            if (const auto at = arg.find("{base}"); at != std::string::npos)
                arg.replace(at, 6, base_.path().string());
            command.push_back(std::move(arg));
        }
        child_.emplace(
            test_support::ChildCommand{.program = command.front(),
                                       .args = {command.begin() + 1, command.end()},
                                       .env = test_support::environment_with(
                                           {{"TMPDIR", tmp().string()},
                                            {"FAKE_PLIM_MODE", mode},
                                            {"FAKE_PLIM_PIDFILE", (base_ / "fake.pids").string()}},
                                           {"FAKE_PLIM_"}),
                                       .out = test_support::Output::file,
                                       .err = test_support::Output::file,
                                       .out_file = (base_ / "stdout").string(),
                                       .err_file = (base_ / "stderr").string()});
    }
    TorvikRun(const TorvikRun&) = delete;
    TorvikRun& operator=(const TorvikRun&) = delete;
    ~TorvikRun() {
        child_.reset();  // kills and reaps a torvik that still runs
        for (const pid_t pid : fake_pids()) ::kill(pid, SIGKILL);  // ours, through torvik
        std::error_code ignored;  // the home's mode-0 directory opens for the removal
        for (auto& entry : fs::recursive_directory_iterator(base_.path(), ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }

    pid_t pid() const { return child_->pid(); }
    fs::path tmp() const { return base_ / "tmp"; }

    // Polls until ready() holds; false if torvik ended first or the bound passed.
    bool await(const std::function<bool()>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + run_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) return true;
            if (child_->has_exited()) return false;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // How torvik ended; one that outlives the bound is killed first.
    test_support::Finished wait() { return child_->finish(run_limit); }

    std::string err() const { return read_text(base_ / "stderr").value_or(""); }
    fs::path out_path() const { return base_ / "stdout"; }
    fs::path path(const std::string& name) const { return base_ / name; }
    std::string out() const { return read_text(out_path()).value_or(""); }
    std::vector<pid_t> fake_pids() const {
        std::vector<pid_t> pids;
        for (const std::string& line : lines_of(read_text(base_ / "fake.pids").value_or("")))
            pids.push_back(std::stoi(line));
        return pids;
    }
    // The isolated home while it exists (beside it lies the run's ledger, torvik-run.*).
    std::optional<fs::path> home() const {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(tmp(), ignored))
            if (entry.path().filename().string().starts_with("tmp.")) return entry.path();
        return std::nullopt;
    }
    std::string left_in_tmp() const {
        std::string left;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(tmp(), ignored))
            left += " " + entry.path().string();
        return left;
    }
    std::string left_running() const {
        std::string left;
        for (const pid_t pid : fake_pids())
            if (still_running(pid)) left += " " + std::to_string(pid);
        return left;
    }

private:
    test_support::TempDir base_;
    std::optional<test_support::ChildProcess> child_;
};

// --- interrupts -------------------------------------------------------------------------------

// When the signal goes out.
enum class Moment {
    listener_runs,            // the listener has written its pid
    listener_child_runs,      // and the child that it left running too
    listener_child_heavy,     // and that child holds its memory, so that it is slow to die
    listener_child_detached,  // and that child leads a session of its own
    locked_dir_made,          // the listener has left a directory at mode 0 in the home
    removal_under_way         // the case has begun to remove a home with many files
};

struct InterruptRow {
    const char* name;
    const char* mode;  // FAKE_PLIM_MODE
    int signal_number;
    Moment moment;
    const char* counts;  // the line's end, after the signal and the step
    bool obey_file_permissions = false;
    const char* step = nullptr;  // the step the line must name, if the row is about it
    // The line's end also allowed when the run had come to its stop call before the signal (the
    // moment came late, as on a slow machine): the stop call may be one child more.
    const char* counts_at_stop = nullptr;
};

void PrintTo(const InterruptRow& row, std::ostream* out) { *out << row.name; }

// The directories left in the home's litter: its link count less its own two.
nlink_t litter_left(const fs::path& home) {
    struct stat info {};
    return ::stat((home / "litter").c_str(), &info) == 0 ? info.st_nlink - 2 : 0;
}

// The one line on stderr: the signal, the step that the case was in if it had begun one,
// then what the watcher did.
std::regex interrupt_line(int signal_number, const std::string& counts) {
    const std::string escaped = std::regex_replace(counts, std::regex(R"([()])"), R"(\$&)");
    const char* abbreviation = sigabbrev_np(signal_number);
    const std::string name = abbreviation != nullptr
                                 ? std::string("SIG") + abbreviation
                                 : "SIGRTMIN\\+" + std::to_string(signal_number - SIGRTMIN);
    return std::regex("torvik: interrupted by " + name +
                      "( during the step '[^']*' \\(running for [0-9]+ ms\\))?; " + escaped + "\n");
}

bool moment_reached(const TorvikRun& run, Moment moment) {
    const std::optional<fs::path> home = run.home();
    std::error_code ignored;
    switch (moment) {
    case Moment::listener_runs: return !run.fake_pids().empty();
    case Moment::listener_child_runs: return run.fake_pids().size() >= 2;
    case Moment::listener_child_detached: {
        const std::vector<pid_t> pids = run.fake_pids();
        if (pids.size() < 2) return false;
        // "pid (comm) state ppid pgrp session ...": the session is its own once it has left.
        const std::string stat =
            read_text("/proc/" + std::to_string(pids[1]) + "/stat").value_or("");
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) return false;
        std::istringstream fields(stat.substr(name_end + 2));
        std::string state, parent, group, session;
        fields >> state >> parent >> group >> session;
        return session == std::to_string(pids[1]);
    }
    case Moment::listener_child_heavy: return home && fs::exists(*home / "heavy", ignored);
    case Moment::locked_dir_made: return home && fs::exists(*home / "locked", ignored);
    case Moment::removal_under_way: break;
    }
    // All of the litter is there; the caller waits on for the first of it to go.
    return home && litter_left(*home) == litter_dirs;
}

class Interrupt : public testing::TestWithParam<InterruptRow> {};

TEST_P(Interrupt, EndsTheRunWithATrueLineAndLeavesNothingBehind) {
    const InterruptRow& row = GetParam();
    TorvikRun run(row.mode, {.descriptors = std::nullopt,
                             .obey_file_permissions = row.obey_file_permissions});
    ASSERT_TRUE(run.await([&] { return moment_reached(run, row.moment); })) << run.err();
    if (row.moment == Moment::removal_under_way) {
        const fs::path home = run.home().value();
        ASSERT_TRUE(run.await([&] { return litter_left(home) < litter_dirs; })) << run.err();
    }

    ASSERT_EQ(::kill(run.pid(), row.signal_number), 0);
    const test_support::Finished finished = run.wait();
    ASSERT_EQ(finished.signal, 0) << "torvik died of signal " << finished.signal;
    EXPECT_EQ(finished.exit_code, 128 + row.signal_number);
    const bool at_stop = row.counts_at_stop != nullptr &&
                         run.err().find("during the step 'stop'") != std::string::npos;
    EXPECT_TRUE(std::regex_match(run.err(), interrupt_line(row.signal_number, row.counts)) ||
                (at_stop && std::regex_match(
                                run.err(), interrupt_line(row.signal_number, row.counts_at_stop))))
        << "the fake's processes: " << testing::PrintToString(run.fake_pids()) << "\n"
        << run.err();
    if (row.step != nullptr) {
        EXPECT_NE(run.err().find(std::string("during the step '") + row.step + "'"),
                  std::string::npos)
            << run.err();
    }
    EXPECT_EQ(run.left_in_tmp(), "") << "left in TMPDIR";
    EXPECT_EQ(run.left_running(), "") << "fake processes that outlived torvik";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    testing::Values(InterruptRow{"sigint", "neither", SIGINT, Moment::listener_runs,
                                 "stopped 1 child process(es), removed 1 directory(ies)"},
                    InterruptRow{"sigterm", "neither", SIGTERM, Moment::listener_runs,
                                 "stopped 1 child process(es), removed 1 directory(ies)"},
                    InterruptRow{"sighup", "neither", SIGHUP, Moment::listener_runs,
                                 "stopped 1 child process(es), removed 1 directory(ies)"},
                    InterruptRow{"sigquit", "neither", SIGQUIT, Moment::listener_runs,
                                 "stopped 1 child process(es), removed 1 directory(ies)"},
                    // Signals that a plim may send to torvik: each would end it by default, so
                    // torvik handles them as it handles the interrupts.
                    InterruptRow{"sigusr1", "neither", SIGUSR1, Moment::listener_runs,
                                 "stopped 1 child process(es), removed 1 directory(ies)"},
                    InterruptRow{"sigalrm", "neither", SIGALRM, Moment::listener_runs,
                                 "stopped 1 child process(es), removed 1 directory(ies)"},
                    InterruptRow{"sigxcpu", "neither", SIGXCPU, Moment::listener_runs,
                                 "stopped 1 child process(es), removed 1 directory(ies)"},
                    InterruptRow{"sigrtmin_plus_1", "neither", SIGRTMIN + 1, Moment::listener_runs,
                                 "stopped 1 child process(es), removed 1 directory(ies)"},
                    // The listener's child is in the listener's process group, and dies with it.
                    InterruptRow{"listener_child_running", "grandchild", SIGTERM,
                                 Moment::listener_child_runs,
                                 "stopped 1 child process(es), removed 1 directory(ies)"},
                    // A child killed with the listener's group is still dying when it comes
                    // back to torvik, once the listener is reaped: it was stopped with its
                    // group, not found on its own (as one that is slow to die under load).
                    InterruptRow{"listener_child_slow_to_die", "heavy_grandchild", SIGTERM,
                                 Moment::listener_child_heavy,
                                 "stopped 1 child process(es), removed 1 directory(ies)", false,
                                 nullptr, "stopped 2 child process(es), removed 1 directory(ies)"},
                    // The listener's child left its group: it came back to torvik, which ends
                    // it too.
                    InterruptRow{"listener_child_detached", "neither,daemon_stdout", SIGTERM,
                                 Moment::listener_child_detached,
                                 "stopped 2 child process(es), removed 1 directory(ies)"},
                    InterruptRow{"directory_at_mode_0_in_the_home", "neither,locked_dir", SIGTERM,
                                 Moment::locked_dir_made,
                                 "stopped 1 child process(es), removed 1 directory(ies)", true},
                    // The case's own removal of the home ends before the interrupt's line: nothing
                    // is left for the interrupt to stop or remove.
                    InterruptRow{"while_the_home_is_removed", "stream,litter", SIGTERM,
                                 Moment::removal_under_way,
                                 "stopped 0 child process(es), no directory was left to remove",
                                 false, "home removal"}),
    [](const testing::TestParamInfo<InterruptRow>& info) { return info.param.name; });

// --- the report of an interrupted run ---------------------------------------------------------

// How often needle stands in text.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// A run interrupted during its listener, whose report goes to its stdout in `format`.
test_support::Finished interrupted_during_listener(TorvikRun& run) {
    EXPECT_TRUE(run.await([&] { return moment_reached(run, Moment::listener_runs); })) << run.err();
    EXPECT_EQ(::kill(run.pid(), SIGTERM), 0);
    return run.wait();
}

// An exploration's, over two workers or in torvik's own process.
const std::vector<std::string> exploring_in_workers = {"--explore", "200", "--jobs", "2"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// What an interrupted exploration's report says of its runs, as its summary counts them.
const std::regex explored_runs("explored [0-9]+ of 200 run\\(s\\) from seed [0-9]+: 0 failed");

struct ReportRow {
    const char* name;
    std::vector<std::string> args;
    const char* document;  // the file of the run's directory that holds it
    bool exploring = false;
};

void PrintTo(const ReportRow& row, std::ostream* out) { *out << row.name; }

class InterruptedJunit : public testing::TestWithParam<ReportRow> {};

// The JUnit report, on stdout or in the output file beside the pretty one, is a whole document
// that the common JUnit schema accepts, with its one testcase ended by an error that names the
// signal, as pytest reports an interrupted session; an exploration's counts its runs there.
TEST_P(InterruptedJunit, IsAWholeDocumentWithTheInterruptionAsTheCasesError) {
    if (std::string(E2E_PYTHON3).empty()) GTEST_SKIP() << "no python3 to judge the XML";
    TorvikRun run("neither", {}, GetParam().args);
    const test_support::Finished finished = interrupted_during_listener(run);
    EXPECT_EQ(finished.exit_code, 128 + SIGTERM) << run.err();
    const fs::path document = run.path(GetParam().document);
    const std::string report = read_text(document).value_or("");
    const test_support::Finished checked =
        test_support::run_child({.program = E2E_PYTHON3,
                                 .args = {JUNIT_STRUCTURE_PATH, document.string()},
                                 .env = test_support::environment_with({})});
    EXPECT_EQ(checked.exit_code, 0) << checked.err << "\n" << report;
    EXPECT_EQ(occurrences(report, "<testcase "), 1U) << report;
    EXPECT_EQ(occurrences(report, "<error type=\"interrupted\" message=\"interrupted by SIGTERM"),
              1U)
        << report;
    EXPECT_NE(report.find(" errors=\"1\""), std::string::npos) << report;
    EXPECT_EQ(std::regex_search(report, explored_runs), GetParam().exploring) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, InterruptedJunit,
    testing::Values(
        ReportRow{"on_stdout", {"--format", "junit"}, "stdout"},
        ReportRow{"in_the_output_file", {"--output", "junit:{base}/report.xml"}, "report.xml"},
        ReportRow{"exploring_on_stdout", with(exploring_in_workers, {"--format", "junit"}),
                  "stdout", true},
        ReportRow{"exploring_in_the_output_file",
                  with(exploring_in_workers, {"--output", "junit:{base}/report.xml"}), "report.xml",
                  true},
        ReportRow{
            "exploring_here_on_stdout", {"--explore", "200", "--format", "junit"}, "stdout", true}),
    [](const testing::TestParamInfo<ReportRow>& info) { return info.param.name; });

class InterruptedJson : public testing::TestWithParam<ReportRow> {};

// The JSON report starts as always and ends with the running case's end and the suite's, each
// "interrupted" and naming the signal; every line is one JSON object. An exploration's counts
// its runs in the message.
TEST_P(InterruptedJson, EndsWithTheCaseAndTheSuiteInterrupted) {
    TorvikRun run("neither", {}, GetParam().args);
    const test_support::Finished finished = interrupted_during_listener(run);
    EXPECT_EQ(finished.exit_code, 128 + SIGTERM) << run.err();
    const std::string report = read_text(run.path(GetParam().document)).value_or("");
    std::vector<nlohmann::json> lines;
    for (const std::string& line : lines_of(report)) {
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line;
        lines.push_back(parsed);
    }
    ASSERT_GE(lines.size(), 4U) << report;
    EXPECT_EQ(lines[0].value("type", "") + " " + lines[0].value("event", ""), "suite started")
        << report;
    EXPECT_EQ(lines[1].value("type", "") + " " + lines[1].value("event", ""), "test started")
        << report;
    const nlohmann::json& test = lines[lines.size() - 2];
    const nlohmann::json& suite = lines.back();
    EXPECT_EQ(test.value("type", ""), "test") << report;
    EXPECT_EQ(test.value("event", ""), "interrupted") << report;
    EXPECT_EQ(test.value("signal", ""), "SIGTERM") << report;
    EXPECT_TRUE(test.value("message", "").starts_with("interrupted by SIGTERM")) << report;
    EXPECT_EQ(std::regex_search(test.value("message", ""), explored_runs), GetParam().exploring)
        << report;
    EXPECT_EQ(suite.value("type", ""), "suite") << report;
    EXPECT_EQ(suite.value("event", ""), "interrupted") << report;
    EXPECT_EQ(suite.value("failed", -1), 0) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, InterruptedJson,
    testing::Values(ReportRow{"on_stdout", {"--format", "json"}, "stdout"},
                    ReportRow{"exploring_on_stdout",
                              with(exploring_in_workers, {"--format", "json"}), "stdout", true},
                    ReportRow{"exploring_in_the_output_file",
                              with(exploring_in_workers, {"--output", "json:{base}/report.json"}),
                              "report.json", true}),
    [](const testing::TestParamInfo<ReportRow>& info) { return info.param.name; });

// An exploration interrupted in its second run: the pretty report ends, where the summary would
// stand, with the runs done so far (the first counted), and the interrupt's line is on stderr.
TEST(InterruptedExploration, PrettyEndsWithTheRunsDoneSoFar) {
    TorvikRun run("stream", {}, {"--explore", "200"});
    std::string first;
    ASSERT_TRUE(run.await([&] {
        first = read_text(run.path("fake.pids")).value_or("");
        return !first.empty();
    })) << run.err();
    // The listener writes its pid in place of the one before: a new one is the second run's.
    ASSERT_TRUE(run.await([&] {
        const std::string now = read_text(run.path("fake.pids")).value_or("");
        return !now.empty() && now != first;
    })) << run.err();
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    const test_support::Finished finished = run.wait();
    EXPECT_EQ(finished.exit_code, 128 + SIGTERM) << run.err();
    const std::vector<std::string> lines = lines_of(run.out());
    ASSERT_FALSE(lines.empty()) << run.out();
    EXPECT_TRUE(
        std::regex_search(lines.back(), std::regex("^explored [1-9][0-9]* of 200 run\\(s\\) "
                                                   "from seed [0-9]+: 0 failed; ")))
        << run.out();
    EXPECT_NE(run.err().find("torvik: interrupted by SIGTERM"), std::string::npos) << run.err();
}

// --- SIGKILL ---------------------------------------------------------------------------------

// The processes whose environment carries `tag`, zombies left out: every process of one run.
std::vector<pid_t> processes_tagged(const std::string& tag) {
    const std::string needle = std::string(1, '\0') + tag + '\0';
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environment =
            '\0' + read_text(entry.path() / "environ").value_or("") + '\0';
        if (environment.find(needle) == std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat").value_or("");
        const std::size_t name_end = stat.rfind(')');
        if (name_end != std::string::npos && stat.compare(name_end, 3, ") Z") != 0)
            found.push_back(std::stoi(name));
    }
    return found;
}

// Whether pid is gone, or a zombie, within `limit`.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat").value_or("");
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0) return true;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Whether every thread of pid is stopped (SIGSTOP has been acted on, not only sent) within
// limit: a signal that comes after that waits, whatever the machine's load.
bool stopped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    do {
        bool all = true, any = false;
        std::error_code ignored;
        for (const auto& task : fs::directory_iterator(tasks, ignored)) {
            const std::string stat = read_text(task.path() / "stat").value_or("");
            const std::size_t name_end = stat.rfind(')');
            any = true;
            all = all && name_end != std::string::npos && name_end + 2 < stat.size() &&
                  (stat[name_end + 2] == 'T' || stat[name_end + 2] == 't');
        }
        if (any && all) return true;
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// torvik (built against the fake plim) in a process group of its own, as a shell or a CI runner
// starts it, with `tmp` as its TMPDIR; its stderr and the fake's pid file lie in `scratch`.
// Every process it starts carries a tag of the run in its environment, which is how the test
// finds them. Releasing it kills (by pid) whatever of the run still runs, and reaps torvik.
class KilledRun {
public:
    KilledRun(const std::string& mode, std::vector<std::string> args, fs::path tmp,
              fs::path scratch)
        : tmp_(std::move(tmp)),
          scratch_(std::move(scratch)),
          tag_("TORVIK_KILL_TAG=" + std::to_string(::getpid()) + "-" + std::to_string(++runs_)) {
        fs::create_directories(tmp_);
        fs::create_directories(scratch_);
        std::vector<std::string> env = test_support::environment_with(
            {{"TMPDIR", tmp_.string()},
             {"FAKE_PLIM_MODE", mode},
             {"FAKE_PLIM_PIDFILE", (scratch_ / "fake.pids").string()}},
            {"FAKE_PLIM_", "TEST_", "GTEST_", "TORVIK_"});
        env.push_back(tag_);
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), TORVIK_FAKE_EXE);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string err = (scratch_ / "stderr").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls here.
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (null < 0 || err_fd < 0) ::_exit(120);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err_fd, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(121);
        }
        if (pid_ > 0) ::setpgid(pid_, pid_);  // either of the two calls makes the group first
    }
    KilledRun(const KilledRun&) = delete;
    KilledRun& operator=(const KilledRun&) = delete;
    ~KilledRun() {
        for (const pid_t pid : processes_tagged(tag_)) ::kill(pid, SIGKILL);  // ours
        for (const pid_t pid : fake_pids()) ::kill(pid, SIGKILL);  // ours, through torvik
        if (!reaped_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }

    pid_t pid() const { return pid_; }
    const fs::path& tmp() const { return tmp_; }

    // The run process: the keeper's child that runs this executable; -1 if torvik ends first.
    pid_t run_process() const {
        const fs::path exe = fs::canonical(TORVIK_FAKE_EXE);
        const std::string children =
            "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
        for (int tries = 0; tries < 10'000; ++tries) {
            std::istringstream listed(read_text(children).value_or(""));
            for (pid_t child = 0; listed >> child;) {
                std::error_code ignored;
                if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored) == exe)
                    return child;
            }
            if (gone_within(pid_, 0ms)) return -1;
            std::this_thread::sleep_for(1ms);
        }
        return -1;
    }

    // Polls until ready() holds; false if torvik ended first or the bound passed.
    bool await(const std::function<bool()>& ready) const {
        const auto deadline = std::chrono::steady_clock::now() + run_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) return true;
            if (gone_within(pid_, 0ms)) return false;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    bool listener_ran() const { return !fake_pids().empty(); }

    // torvik's wait status; one that outlives the bound is killed first.
    int wait() {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + run_limit;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
            std::this_thread::sleep_for(1ms);
        }
        reaped_ = true;
        return status;
    }

    // The processes of the run that still run once `deadline` has passed (or none before).
    std::vector<pid_t> left_running_at(std::chrono::steady_clock::time_point deadline) const {
        for (;;) {
            std::vector<pid_t> left = processes_tagged(tag_);
            if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
            std::this_thread::sleep_for(5ms);
        }
    }

    std::string err() const { return read_text(scratch_ / "stderr").value_or(""); }
    std::vector<pid_t> fake_pids() const {
        std::vector<pid_t> pids;
        for (const std::string& line : lines_of(read_text(scratch_ / "fake.pids").value_or("")))
            pids.push_back(std::stoi(line));
        return pids;
    }
    std::string left_in_tmp() const {
        std::string left;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(tmp_, ignored))
            left += " " + entry.path().filename().string();
        return left;
    }

private:
    static inline int runs_ = 0;
    fs::path tmp_, scratch_;
    std::string tag_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Who gets the SIGKILL: the process the shell knows (the keeper), its whole process group, or
// the run process (the keeper's child).
enum class Target { torvik, torvik_group, run };

struct KillRow {
    const char* name;
    const char* mode;  // FAKE_PLIM_MODE
    std::vector<std::string> args;
    Target target;
};

void PrintTo(const KillRow& row, std::ostream* out) { *out << row.name; }

class Kill : public testing::TestWithParam<KillRow> {};

// Whatever the SIGKILL hits, while the listener (and, in an exploration, every worker's calls)
// runs: soon after, no process of the run is left, nor anything in TMPDIR, and a line said so.
TEST_P(Kill, LeavesNothingRunningTwoSecondsLater) {
    const KillRow& row = GetParam();
    const test_support::TempDir base("torvik-kill");
    KilledRun run(row.mode, row.args, base / "tmp", base.path());
    const bool exploring = !row.args.empty();
    ASSERT_TRUE(run.await([&] {
        if (!run.listener_ran()) return false;
        if (!exploring) return true;
        // Every worker has its TMPDIR, and each of them runs its calls.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(run.tmp(), ignored))
            if (entry.path().filename().string().starts_with("torvik-explore."))
                return fs::exists(entry.path() / "worker-8", ignored);
        return false;
    })) << run.err();
    pid_t killed = run.pid();
    if (row.target == Target::run) {
        killed = run.run_process();
        ASSERT_GT(killed, 0) << "no run process under torvik " << run.pid();
    }
    ASSERT_EQ(::kill(row.target == Target::torvik_group ? -run.pid() : killed, SIGKILL), 0);
    const auto gone_by = std::chrono::steady_clock::now() + gone_bound;
    const int status = run.wait();

    const std::vector<pid_t> left = run.left_running_at(gone_by);
    std::string described;  // what each is, for the failure to say where it came from
    for (const pid_t pid : left)
        described +=
            "\n  " + read_text(fs::path("/proc") / std::to_string(pid) / "stat").value_or("gone");
    EXPECT_EQ(left, std::vector<pid_t>{})
        << "processes of the run still running after the bound:" << described
        << "\nstderr: " << run.err();
    EXPECT_EQ(run.left_in_tmp(), "") << "left in TMPDIR; stderr:\n" << run.err();
    if (row.target == Target::run) {
        ASSERT_TRUE(WIFEXITED(status)) << "torvik died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 137);
        EXPECT_NE(run.err().find("torvik: the run process " + std::to_string(killed) +
                                 " was killed by SIGKILL; stopped "),
                  std::string::npos)
            << run.err();
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_NE(run.err().find("torvik: its keeper process " + std::to_string(run.pid()) +
                                 " ended (killed?): the run ends"),
                  std::string::npos)
            << run.err();
    }
}

const std::vector<std::string> exploring = {"--explore", "200", "--jobs", "8"};

INSTANTIATE_TEST_SUITE_P(
    Sigkill, Kill,
    testing::Values(KillRow{"torvik", "neither", {}, Target::torvik},
                    KillRow{"torvik_group", "neither", {}, Target::torvik_group},
                    // What the listener detached (a daemon in a session of its own) ends too.
                    KillRow{"torvik_daemon", "neither,daemon_stdout", {}, Target::torvik},
                    KillRow{"run", "neither,daemon_stdout", {}, Target::run},
                    KillRow{"exploring_torvik", "stream,detached_calls", exploring, Target::torvik},
                    KillRow{"exploring_torvik_group", "stream,detached_calls", exploring,
                            Target::torvik_group},
                    KillRow{"exploring_run", "stream,detached_calls", exploring, Target::run}),
    [](const testing::TestParamInfo<KillRow>& info) { return info.param.name; });

// SIGKILL of both processes of a run with nobody left to act on either death: the keeper is
// stopped first (in fact, not only sent SIGSTOP), so that it cannot clean up after its run; then
// the run process is killed, then the keeper. (Stopping the run process instead does not hold
// it: as its keeper dies, its process group is orphaned, and the kernel sends a group with a
// stopped member SIGHUP and SIGCONT.) False, with a failure, when a step did not happen; the
// keeper is killed and reaped however it went.
bool kill_both(KilledRun& run) {
    const pid_t run_process = run.run_process();
    ::kill(run.pid(), SIGSTOP);
    const bool stopped = stopped_within(run.pid(), run_limit);
    if (run_process > 0) ::kill(run_process, SIGKILL);
    const bool run_gone = run_process > 0 && gone_within(run_process, run_limit);
    ::kill(run.pid(), SIGKILL);
    (void)run.wait();
    EXPECT_GT(run_process, 0) << "no run process under torvik " << run.pid();
    EXPECT_TRUE(stopped) << "the keeper did not stop";
    EXPECT_TRUE(run_gone) << "the run process did not die";
    return stopped && run_gone;
}

// SIGKILL of both processes of an exploration at once (kill_both): nobody is left to clean up after
// the coordinator, but each worker ends its own run as the coordinator dies, its calls with it, and
// soon none of them runs. The next run in the same TMPDIR removes what the coordinator left there.
TEST(KillBoth, AnExplorationsWorkersEndWithTheirCoordinator) {
    const test_support::TempDir base("torvik-kill");
    KilledRun run("stream,detached_calls", exploring, base / "tmp", base.path());
    ASSERT_TRUE(run.await([&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(run.tmp(), ignored))
            if (entry.path().filename().string().starts_with("torvik-explore."))
                return run.listener_ran() && fs::exists(entry.path() / "worker-8", ignored);
        return false;
    })) << run.err();
    ASSERT_TRUE(kill_both(run));
    const auto gone_by = std::chrono::steady_clock::now() + gone_bound;
    EXPECT_EQ(run.left_running_at(gone_by), std::vector<pid_t>{})
        << "processes of the run still running after the bound";

    KilledRun next("stream", {}, base / "tmp", base / "next");
    const int status = next.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << next.err();
    EXPECT_NE(next.err().find("torvik: removed what an earlier run left: " + run.tmp().string() +
                              "/torvik-explore."),
              std::string::npos)
        << next.err();
    EXPECT_EQ(next.left_in_tmp(), "");
}

// The home of a run whose listener runs: HOME in the listener's environment.
fs::path home_of(const KilledRun& run) {
    const std::vector<pid_t> pids = run.fake_pids();
    if (pids.empty()) return {};
    const std::string environment =
        '\0' + read_text("/proc/" + std::to_string(pids.front()) + "/environ").value_or("");
    const std::size_t at = environment.find(std::string(1, '\0') + "HOME=");
    if (at == std::string::npos) return {};
    const std::size_t begin = at + 6;
    return environment.substr(begin, environment.find('\0', begin) - begin);
}

// Two torviks killed with their keepers (each run stopped first, so that it cannot act on its
// keeper's death) leave their homes; the next run in the same TMPDIR removes one and says so,
// but leaves the name of the other, which holds another directory now, and a live run's home.
TEST(Leftovers, TheNextRunRemovesWhatAKilledRunLeftAndNothingElse) {
    const test_support::TempDir base("torvik-leftovers");
    const fs::path tmp = base / "tmp";
    // All three at once: each one's own sweep, as it starts, finds the others alive.
    KilledRun alive("neither", {}, tmp, base / "alive");
    KilledRun dead("neither", {}, tmp, base / "dead");
    KilledRun swapped("neither", {}, tmp, base / "swapped");
    for (const KilledRun* run : {&alive, &dead, &swapped})
        ASSERT_TRUE(run->await([&] { return run->listener_ran(); })) << run->err();
    const fs::path live_home = home_of(alive), dead_home = home_of(dead),
                   swapped_home = home_of(swapped);
    ASSERT_TRUE(fs::is_directory(live_home) && fs::is_directory(dead_home) &&
                fs::is_directory(swapped_home));
    for (KilledRun* run : {&dead, &swapped}) {
        ASSERT_TRUE(kill_both(*run));
        for (const pid_t pid : run->fake_pids()) ::kill(pid, SIGKILL);  // ours, left running
    }
    ASSERT_TRUE(fs::is_directory(dead_home));
    const fs::path aside = swapped_home.string() + ".aside";
    fs::rename(swapped_home, aside);
    fs::create_directory(swapped_home);

    KilledRun next("stream", {}, tmp, base / "next");
    const int status = next.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << next.err();
    EXPECT_NE(next.err().find("torvik: removed what an earlier run left: " + dead_home.string() +
                              "; left " + swapped_home.string() +
                              " (no longer the directory that run made)\n"),
              std::string::npos)
        << next.err();
    EXPECT_FALSE(fs::exists(dead_home));
    EXPECT_TRUE(fs::is_directory(swapped_home));
    EXPECT_TRUE(fs::is_directory(aside));
    EXPECT_TRUE(fs::is_directory(live_home / ".hivo")) << "a live run's home was touched";

    ASSERT_EQ(::kill(alive.pid(), SIGTERM), 0);
    const int alive_status = alive.wait();
    EXPECT_TRUE(WIFEXITED(alive_status) && WEXITSTATUS(alive_status) == 128 + SIGTERM)
        << alive.err();
    // What is left: the directory that took the swapped home's name, and the home set aside;
    // no ledger.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{swapped_home.filename().string(),
                                              aside.filename().string()}));
}

// --- the terminal ---------------------------------------------------------------------------

// torvik runs on a terminal of its own (a pseudo-terminal whose session it leads as the shell
// would leave it, in the foreground), and its listener tries to take the terminal's foreground:
// a Ctrl-C typed there must still reach torvik, which ends with 130 and leaves nothing.
TEST(Terminal, CtrlCReachesTorvikWhateverTheListenerDoes) {
    const test_support::TempDir base("torvik-terminal");
    const fs::path tmp = base.path() / "tmp", pids = base.path() / "fake.pids";
    fs::create_directory(tmp);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    std::vector<std::string> env =
        test_support::environment_with({{"TMPDIR", tmp.string()},
                                        {"FAKE_PLIM_MODE", "take_foreground,ignore_stop"},
                                        {"FAKE_PLIM_PIDFILE", pids.string()}},
                                       {"FAKE_PLIM_"});
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char program[] = TORVIK_FAKE_EXE;
    char* argv[] = {program, nullptr};
    const pid_t torvik = ::fork();
    ASSERT_GE(torvik, 0);
    if (torvik == 0) {
        // Only async-signal-safe calls here: a session of its own, the terminal as its
        // controlling one (the first terminal a session leader opens), on 0, 1 and 2.
        ::setsid();
        const int terminal = ::open(slave.c_str(), O_RDWR);
        if (terminal < 0) ::_exit(120);
        ::dup2(terminal, 0);
        ::dup2(terminal, 1);
        ::dup2(terminal, 2);
        ::execve(program, argv, envp.data());
        ::_exit(121);
    }
    // The output is read all along, so that torvik never blocks on a full terminal.
    std::string shown;
    const auto drain = [&] {
        char buffer[4096];
        pollfd ready{master, POLLIN, 0};
        while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(got));
        }
    };
    const auto listener_started = [&] { return read_text(pids).has_value(); };
    for (int waited = 0; waited < 5000 && !listener_started(); ++waited) {
        drain();
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(300ms);  // the listener has taken the foreground, or failed to
    drain();
    ASSERT_EQ(::write(master, "\x03", 1), 1);  // Ctrl-C: SIGINT to the foreground group
    int status = 0;
    pid_t reaped = 0;
    for (int waited = 0; waited < 30000 && reaped == 0; ++waited) {
        drain();
        reaped = ::waitpid(torvik, &status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(1ms);
    }
    if (reaped == 0) {
        ::kill(torvik, SIGKILL);
        ::waitpid(torvik, &status, 0);
    }
    drain();
    ::close(master);
    for (const std::string& line : lines_of(read_text(pids).value_or("")))
        if (still_running(std::stoi(line))) {
            ADD_FAILURE() << "process " << line << " outlived torvik";
            ::kill(std::stoi(line), SIGKILL);  // ours, through torvik
        }
    ASSERT_NE(reaped, 0) << "torvik went on after Ctrl-C:\n" << shown;
    ASSERT_TRUE(WIFEXITED(status)) << "torvik died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130) << shown;
    EXPECT_NE(shown.find("torvik: interrupted by SIGINT"), std::string::npos) << shown;
    EXPECT_TRUE(fs::is_empty(tmp)) << "the home was left";
}

// --- descriptor limits ------------------------------------------------------------------------

// With few descriptors something fails early (the capture, a pipe, a file of the home); the
// run must still end by itself and remove its home.
class DescriptorLimit : public testing::TestWithParam<rlim_t> {};

TEST_P(DescriptorLimit, RunEndsAndRemovesItsHome) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "a sanitizer's runtime needs descriptors of its own (UndefinedBehaviorSanitizer "
           "probes memory through a pipe): under a limit it reports what is not there";
#endif
    TorvikRun run("stream", {.descriptors = GetParam()});
    const test_support::Finished finished = run.wait();
    ASSERT_EQ(finished.signal, 0) << "torvik died of signal " << finished.signal << "\n"
                                  << run.err();
    EXPECT_TRUE(finished.exit_code == 0 || finished.exit_code == 101) << finished.exit_code;
    EXPECT_EQ(run.left_in_tmp(), "") << "left in TMPDIR; stderr:\n" << run.err();
    EXPECT_EQ(run.left_running(), "") << "fake processes that outlived torvik";
}

INSTANTIATE_TEST_SUITE_P(Nofile, DescriptorLimit, testing::Range<rlim_t>(4, 17),
                         [](const testing::TestParamInfo<rlim_t>& info) {
                             return "nofile_" + std::to_string(info.param);
                         });

}  // namespace
