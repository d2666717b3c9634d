// The test support itself: a child fed and read at once, the limit that ends a hung child, a
// start failure that says why, outputs held unread or full to block the child in a write,
// outputs opened at a path, reader threads that gather while the test waits, and a temporary
// directory that goes with all it holds.
#include "support/child_process.hpp"
#include "support/output_reader.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace torvik::test_support {
namespace {

using namespace std::chrono_literals;

ChildCommand sh(const std::string& script, Input in = Input::null) {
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

ChildCommand with_outputs(ChildCommand command, Output out, Output err) {
    command.out = out;
    command.err = err;
    return command;
}

// More than a page goes to a held stdout: the child blocks in write(1) with the page waiting.
ChildCommand page_and_more() {
    return with_outputs(sh("exec head -c 10000 /dev/zero"), Output::held, Output::pipe);
}

TEST(ChildProcess, HeldOutputBlocksTheChildAndFailsItsNextWriteOnceClosed) {
    ChildProcess child(page_and_more());
    ASSERT_TRUE(child.wait_until_writing(1, 20s));
    EXPECT_EQ(child.held_bytes(Stream::out), held_pipe_bytes);
    EXPECT_EQ(child.drain_held(Stream::out, 100), std::string(100, '\0'));
    ASSERT_TRUE(child.wait_until_writing(1, 20s)) << "the child refills what is drained";
    child.close_held(Stream::out);
    const Finished finished = child.finish();
    EXPECT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.signal, SIGPIPE);
}

TEST(ChildProcess, HeldOutputOutlivesTheReapingOfAKilledChild) {
    ChildProcess child(page_and_more());
    ASSERT_TRUE(child.wait_until_writing(1, 20s));
    child.send_signal(SIGKILL);
    EXPECT_FALSE(child.finish().timed_out);
    EXPECT_EQ(child.exit_code(), std::optional<int>(-1));
    EXPECT_EQ(child.drain_held(Stream::out), std::string(held_pipe_bytes, '\0'));
}

TEST(ChildProcess, FullOutputBlocksTheFirstWriteUntilReleasedAndDropsItsFiller) {
    ChildProcess child(with_outputs(sh("echo first; echo done >&2"), Output::full, Output::pipe));
    ASSERT_TRUE(child.wait_until_writing(1, 20s));
    EXPECT_EQ(child.held_bytes(Stream::out), held_pipe_bytes);
    child.release_held(Stream::out);
    const Finished finished = child.finish();
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.out, "first\n");
    EXPECT_EQ(finished.err, "done\n");
}

TEST(ChildProcess, FileOutputsGoToTheirPathsTruncatedAndDevFullFailsTheWrite) {
    const TempDir dir("support-test");
    std::ofstream(dir / "out") << "older and longer text";
    ChildCommand command = with_outputs(sh("echo out; echo err >&2"), Output::file, Output::file);
    command.out_file = (dir / "out").string();
    command.err_file = (dir / "err").string();
    EXPECT_EQ(run_child(command).exit_code, 0);
    const auto text_of = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text_of(dir / "out"), "out\n");
    EXPECT_EQ(text_of(dir / "err"), "err\n");

    command = with_outputs(sh("echo out || echo failed >&2"), Output::file, Output::pipe);
    command.out_file = "/dev/full";
    EXPECT_NE(run_child(command).err.find("failed"), std::string::npos);
}

TEST(OutputReader, GathersBeyondAPipeWhileTheTestOnlyWaitsForTheExit) {
    // The input goes in at once, with no reading call; a megabyte on stderr would stall the
    // child if nothing read it while the test waits.
    ChildProcess child(sh("cat; head -c 1000000 /dev/zero >&2", Input::pipe));
    child.write_input("abc");
    child.close_input();
    OutputReader out(child.take_stdout());
    OutputReader err(child.take_stderr());
    EXPECT_TRUE(out.wait_for("abc", 20s));
    ASSERT_TRUE(child.reap_within(2min));
    EXPECT_EQ(child.exit_code(), std::optional<int>(0));
    out.wait_end();
    err.wait_end();
    EXPECT_EQ(out.text(), "abc");
    EXPECT_EQ(err.text(), std::string(1000000, '\0'));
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
