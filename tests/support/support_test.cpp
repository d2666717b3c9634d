// The test support itself: a child fed and read at once, the limit that ends a hung child, a
// start failure that says why, and a temporary directory that goes with all it holds.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace torvik::test_support {
namespace {

ChildSpec sh(const std::string& script, Input in = Input::null) {
    return {.program = "/bin/sh", .args = {"-c", script}, .env = environment_with({}), .in = in};
}

TEST(ChildProcess, WritesTheInputWhileItReadsBothOutputs) {
    // Far beyond a pipe's 64 KiB each way: written first, read after, the child would stall.
    const std::string input(1 << 20, 'i');
    const Finished finished = run_child(sh("tee /dev/stderr; exit 3", Input::pipe), input);
    EXPECT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_code, 3);
    EXPECT_EQ(finished.out, input);
    EXPECT_EQ(finished.err, input);
}

TEST(ChildProcess, LimitKillsAHungChild) {
    const Finished finished = run_child(sh("exec sleep 60"), {}, std::chrono::milliseconds(100));
    EXPECT_TRUE(finished.timed_out);
    EXPECT_EQ(finished.exit_code, -1);
    EXPECT_EQ(finished.signal, SIGKILL);
    EXPECT_LT(finished.seconds, 30);
}

TEST(ChildProcess, EnvironmentIsExactlyTheOneGiven) {
    const Finished finished =
        run_child({.program = "/usr/bin/env", .env = environment_with({{"ONLY", "this"}}, {""})});
    EXPECT_EQ(finished.out, "ONLY=this\n");
}

TEST(ChildProcess, StartFailureNamesTheCallAndTheError) {
    try {
        ChildProcess child({.program = "/nonexistent/torvik-test/program"});
        FAIL() << "started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("posix_spawn /nonexistent/torvik-test/program"),
                  std::string::npos)
            << error.what();
    }
}

TEST(TempDir, ReleaseRemovesItWithWhatItHolds) {
    std::filesystem::path kept;
    {
        const TempDir dir("support-test");
        kept = dir.path();
        EXPECT_TRUE(kept.is_absolute());
        std::filesystem::create_directories(dir / "a" / "b");
        std::ofstream(dir / "a" / "b" / "file") << "x";
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace torvik::test_support
