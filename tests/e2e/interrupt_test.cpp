// SIGINT and SIGTERM sent to a running torvik: it ends with 128 + the signal, names the signal
// on stderr, and leaves no listener running and nothing in its temporary directory.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace test_support = torvik::test_support;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct InterruptRow {
    const char* name;
    int signal_number;
    int exit_code;
    const char* line;
};

void PrintTo(const InterruptRow& row, std::ostream* out) { *out << row.name; }

class Interrupt : public testing::TestWithParam<InterruptRow> {
protected:
    void SetUp() override { fs::create_directory(tmp()); }

    fs::path tmp() const { return base_ / "tmp"; }
    fs::path pid_file() const { return base_ / "listener.pid"; }

    // torvik against the fake, whose listener writes its pid once it runs.
    test_support::ChildSpec torvik() const {
        return {.program = TORVIK_FAKE_EXE,
                .env = test_support::environment_with({{"TMPDIR", tmp().string()},
                                                       {"FAKE_PLIM_MODE", "neither"},
                                                       {"FAKE_PLIM_PIDFILE", pid_file().string()}},
                                                      {"FAKE_PLIM_"})};
    }

    // The listener's pid once it has started; the bound only turns a hang into a failure.
    pid_t await_listener() const {
        for (int tries = 0; tries < 3000; ++tries) {
            const std::string text = read_file(pid_file());
            if (!text.empty() && text.back() == '\n') return std::stoi(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    test_support::TempDir base_{"torvik-interrupt"};
};

TEST_P(Interrupt, EndsTheRunAndLeavesNothingBehind) {
    const InterruptRow& row = GetParam();
    test_support::ChildProcess torvik_run(torvik());
    const pid_t listener = await_listener();
    ASSERT_GT(listener, 0) << "the listener never started";

    torvik_run.send_signal(row.signal_number);
    const test_support::Finished finished = torvik_run.finish(std::chrono::seconds(60));
    ASSERT_FALSE(finished.timed_out) << "torvik did not end after the signal";
    ASSERT_EQ(finished.signal, 0) << "torvik died of signal " << finished.signal;
    EXPECT_EQ(finished.exit_code, row.exit_code);
    EXPECT_NE(finished.err.find(row.line), std::string::npos) << finished.err;

    EXPECT_TRUE(fs::is_empty(tmp())) << "the isolated home was left behind";
    errno = 0;
    EXPECT_EQ(::kill(listener, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the listener outlived torvik";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    testing::Values(InterruptRow{"sigint", SIGINT, 130, "torvik: interrupted by SIGINT"},
                    InterruptRow{"sigterm", SIGTERM, 143, "torvik: interrupted by SIGTERM"}),
    [](const testing::TestParamInfo<InterruptRow>& info) { return info.param.name; });

}  // namespace
