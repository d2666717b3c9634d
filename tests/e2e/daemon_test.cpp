// A plim that is a thin client of a local daemon, end to end: its first listener detaches a
// broker that serves every call over a Unix socket in the home. The broker belongs to the run:
// the run passes without a warning, plainly and explored, and the timeline shows the broker
// ended at the run's end, after the listener was reaped; nothing of the run outlives torvik.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace test_support = torvik::test_support;
using nlohmann::json;

// The processes, zombies left out, whose environment carries `tmpdir` (or a directory in it) as
// TMPDIR: what a run under it started, each exploration worker's included.
std::vector<pid_t> processes_under(const fs::path& tmpdir) {
    const std::string marker = std::string(1, '\0') + "TMPDIR=" + tmpdir.string();
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text =
            '\0' + test_support::read_text(entry.path() / "environ").value_or("");
        const std::size_t at = text.find(marker);
        if (at == std::string::npos) continue;
        const char next = at + marker.size() < text.size() ? text[at + marker.size()] : '\0';
        const std::string stat = test_support::read_text(entry.path() / "stat").value_or("");
        const std::size_t name_end = stat.rfind(')');
        if ((next == '\0' || next == '/') && name_end != std::string::npos &&
            stat.compare(name_end, 3, ") Z") != 0)
            found.push_back(std::stoi(name));
    }
    return found;
}

// torvik against the daemon plim, with a TMPDIR of its own in which nothing may be left.
class DaemonRun {
public:
    DaemonRun() { fs::create_directory(tmp()); }
    ~DaemonRun() {
        for (const pid_t pid : processes_under(tmp())) ::kill(pid, SIGKILL);  // ours, left
    }
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    fs::path tmp() const { return dir_ / "tmp"; }
    test_support::Finished run(std::vector<std::string> args) const {
        return test_support::run_child(
            {.program = TORVIK_DAEMON_EXE,
             .args = std::move(args),
             .env = test_support::environment_with({{"TMPDIR", tmp().string()}},
                                                   {"TEST_", "GTEST_", "TORVIK_"})});
    }
    void expect_nothing_left() const {
        EXPECT_TRUE(fs::is_empty(tmp())) << "a home was left behind";
        EXPECT_EQ(processes_under(tmp()), std::vector<pid_t>{}) << "processes outlived torvik";
    }

private:
    test_support::TempDir dir_{"torvik-daemon"};
};

// The json events of a run's output, one per line.
std::vector<json> events_of(const std::string& out) {
    std::vector<json> events;
    for (const std::string& line : test_support::lines_of(out))
        events.push_back(json::parse(line, nullptr, false));
    return events;
}

TEST(DaemonPlim, PassesWithoutWarningAndItsBrokerEndsAtTheRunsEnd) {
    const DaemonRun daemon;
    const test_support::Finished run = daemon.run({"--format", "json"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    json outcome;
    for (const json& event : events_of(run.out))
        if (event.value("type", "") == "test" && event.value("event", "") != "started")
            outcome = event;
    ASSERT_EQ(outcome.value("event", ""), "ok") << run.out;
    EXPECT_EQ(outcome.value("warnings", json::array()), json::array()) << outcome.dump();

    // The broker's line comes after the listener's reaping: it ran until then.
    const std::regex broker_line(
        "process ([0-9]+) \"[^\"]*plim\\.py poll torvik_[0-9_]+ listen --setup --pulse-interval "
        "10\" \\(detached by the listener; seen first before the send\\) ran until the run's end "
        "and was ended then");
    bool reaped = false;
    pid_t broker = 0;
    for (const json& event : outcome.value("timeline", json::array())) {
        const std::string what = event.value("what", "");
        reaped = reaped || (event.value("step", "") == "listener" && what.starts_with("reaped"));
        if (std::smatch found; std::regex_match(what, found, broker_line)) {
            EXPECT_TRUE(reaped) << "the broker was ended before the listener's end";
            broker = std::stoi(found[1]);
        }
    }
    ASSERT_GT(broker, 0) << "no line of the broker's end: " << outcome.value("timeline", json());
    EXPECT_TRUE(::kill(broker, 0) != 0 && errno == ESRCH) << "the broker outlived torvik";
    daemon.expect_nothing_left();
}

// Under timing schedules and holds (which the broker, started under the listener's, inherits),
// with four workers: no run fails and none warns.
TEST(DaemonPlim, PassesAnExplorationWithoutWarnings) {
    const DaemonRun daemon;
    const test_support::Finished run =
        daemon.run({"--explore", "20", "--seed", "1", "--jobs", "4", "--format", "json"});
    ASSERT_FALSE(run.timed_out);
    const std::vector<json> events = events_of(run.out);
    ASSERT_FALSE(events.empty());
    const json& summary = events.back();
    ASSERT_EQ(summary.value("type", ""), "explore") << run.out << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(summary.value("failed", -1), 0) << run.out;
    EXPECT_EQ(summary.value("runs", 0), 20);
    // But for the overload warnings that a loaded machine gives some runs.
    const json kinds = summary.value("warnings_by_kind", json::object());
    for (const auto& [kind, count] : kinds.items())
        EXPECT_TRUE(kind.starts_with("the machine was overloaded: ")) << kind << ": " << count;
    daemon.expect_nothing_left();
}

}  // namespace
