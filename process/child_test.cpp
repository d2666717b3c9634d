#include "process/child.hpp"

#include "process/held_spawn.hpp"
#include "process/hold_supervisor.hpp"
#include "process/strays.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

namespace torvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The probe child of this build (see testing/child_probe.cpp).
Command probe(std::string mode) {
    return Command{.program = CHILD_PROBE_PATH, .args = {std::move(mode)}};
}

Command sh(std::string script) {
    return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

// Throws instead of asserting, because gtest's ASSERT macros work only in functions that return
// void; the exception fails the calling test with the rendered spawn error.
Child spawn_ok(const Command& command) {
    Result<Child> child = Child::spawn(command);
    if (!child.ok()) throw std::runtime_error("spawn: " + child.error().render());
    return std::move(child).value();
}

struct Finished {
    ChildOutput output;
    ExitStatus status;
};

// Reads the child's outputs to their end, then reaps it.
Finished finish(Child child) {
    Result<ChildOutput> output = child.read_outputs();
    EXPECT_TRUE(output.ok()) << output.error().render();
    Result<ExitStatus> status = child.wait();
    EXPECT_TRUE(status.ok()) << status.error().render();
    return {output.ok() ? output.value() : ChildOutput{},
            status.ok() ? status.value() : ExitStatus(-1)};
}

Finished run_to_end(const Command& command) { return finish(spawn_ok(command)); }

// The two starts of a child, which must keep the same rules: plain, and under the hold-point
// filter (served until the test ends).
enum class Start { plain, held };

std::string start_name(Start start) { return start == Start::plain ? "plain" : "held"; }

class Starter {
public:
    // Empty when children can be started so here; else why not (holds not available).
    std::string prepare(Start how) {
        if (how == Start::plain) return "";
        if (const HoldAvailability& holds = holds_available(); !holds.available)
            return "system-call holds are not available here: " + holds.reason;
        fs::create_directory(dir_ / "home");
        Result<std::unique_ptr<HoldSupervisor>> started =
            HoldSupervisor::start({.home = dir_ / "home"});
        if (!started.ok()) return "no supervisor: " + started.error().render();
        supervisor_ = std::move(started).value();
        return "";
    }

    Child start(const Command& command) {
        if (!supervisor_) return spawn_ok(command);
        Result<HeldChild> held = Child::spawn_held(command);
        if (!held.ok()) throw std::runtime_error("spawn_held: " + held.error().render());
        supervisor_->add("call", std::move(held.value().notifications),
                         std::move(held.value().output));
        return std::move(held.value().child);
    }

    Finished run_to_end(const Command& command) { return finish(start(command)); }

    const fs::path& dir() const { return dir_.path(); }

private:
    test_support::TempDir dir_{"torvik-start"};
    std::unique_ptr<HoldSupervisor> supervisor_;
};

// A test of either start: the parameter, or the first of a tuple, is the start.
template <class Param>
class EitherStart : public testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        Start how;
        if constexpr (std::is_same_v<Param, Start>)
            how = this->GetParam();
        else
            how = std::get<0>(this->GetParam());
        if (const std::string why = starter_.prepare(how); !why.empty()) GTEST_SKIP() << why;
    }
    Starter starter_;
};

const auto both_starts = testing::Values(Start::plain, Start::held);

std::string link_of_own(int fd) {
    char target[512] = {};
    // readlink adds no terminating zero, so the string is built from the returned length, at most
    // 511 of the 512 bytes. An error gives "?".
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?";
}

// --- descriptors -------------------------------------------------------------------------

struct DescriptorRow {
    // Becomes the suffix of the test name, so it must be unique in its table and hold only
    // letters, digits and underscores.
    const char* what;
    Stdio in;
    Stdio err;
};

class ChildDescriptors : public EitherStart<std::tuple<Start, DescriptorRow>> {};

// What descriptor `fd` of the child must refer to when set up as `how`.
void expect_target(const std::string& target, Stdio how, int fd) {
    switch (how) {
    case Stdio::inherit: EXPECT_EQ(target, link_of_own(fd)) << "fd " << fd; break;
    case Stdio::null: EXPECT_EQ(target, "/dev/null") << "fd " << fd; break;
    case Stdio::piped:
        // The number in pipe:[n] differs from pipe to pipe, so only the prefix is compared; rfind
        // with position 0 matches at the start or not at all.
        EXPECT_EQ(target.rfind("pipe:[", 0), 0u) << "fd " << fd << ": " << target;
        break;
    }
}

TEST_P(ChildDescriptors, ChildHoldsExactlyItsStandardDescriptors) {
    const DescriptorRow& row = std::get<1>(GetParam());
    // Another child with all three pipes runs meanwhile: none of its ends may leak.
    Command bystander_command = sh("cat");
    bystander_command.in = bystander_command.out = bystander_command.err = Stdio::piped;
    Child bystander = spawn_ok(bystander_command);

    Command command = probe("fds");
    command.in = row.in;
    command.out = Stdio::piped;
    command.err = row.err;
    const Finished probed = starter_.run_to_end(command);
    EXPECT_EQ(probed.status.code(), 0);

    std::istringstream lines(probed.output.stdout_bytes);
    std::vector<int> fds;
    std::vector<std::string> targets;
    for (int fd; lines >> fd;) {
        std::string target;
        lines >> target;
        fds.push_back(fd);
        targets.push_back(target);
    }
    ASSERT_EQ(fds, (std::vector<int>{0, 1, 2})) << probed.output.stdout_bytes;
    expect_target(targets[0], row.in, 0);
    expect_target(targets[1], Stdio::piped, 1);
    expect_target(targets[2], row.err, 2);

    ASSERT_TRUE(bystander.write_stdin("echo").ok());
    const Result<ChildOutput> echoed = bystander.read_outputs();
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed.value().stdout_bytes, "echo");
    EXPECT_EQ(bystander.wait().value().code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildDescriptors,
    testing::Combine(both_starts,
                     testing::Values(DescriptorRow{"piped", Stdio::piped, Stdio::piped},
                                     DescriptorRow{"null", Stdio::null, Stdio::null},
                                     DescriptorRow{"inherit", Stdio::inherit, Stdio::inherit})),
    [](const auto& info) {
        return start_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).what;
    });

// A side channel is the child's descriptor 3 and nothing more: the probe sees 0 to 3, and
// what the child writes there reaches the parent's end alone, which ends with the child.
class ChildSideChannel : public EitherStart<Start> {};

TEST_P(ChildSideChannel, IsDescriptorThreeOfTheChild) {
    Command command = probe("fds");
    command.out = Stdio::piped;
    command.side_channel = true;
    Child child = starter_.start(command);
    std::optional<Fd> side = child.take_side_channel();
    ASSERT_TRUE(side.has_value());
    EXPECT_FALSE(child.take_side_channel().has_value());
    const Result<ChildOutput> output = child.read_outputs();
    ASSERT_TRUE(output.ok());
    std::istringstream lines(output.value().stdout_bytes);
    std::vector<int> fds;
    for (std::string target; lines >> fds.emplace_back() >> target;) {
    }
    fds.pop_back();
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3})) << output.value().stdout_bytes;
    EXPECT_EQ(child.wait().value().code(), 0);
    EXPECT_EQ(read_to_end(side.value().get()).value(), "");

    Command talker = sh("echo status >&3; echo report");
    talker.out = Stdio::piped;
    talker.side_channel = true;
    Child talking = starter_.start(talker);
    Fd status = *talking.take_side_channel();
    EXPECT_EQ(talking.read_outputs().value().stdout_bytes, "report\n");
    EXPECT_EQ(talking.wait().value().code(), 0);
    EXPECT_EQ(read_to_end(status.get()).value(), "status\n");
}

INSTANTIATE_TEST_SUITE_P(Starts, ChildSideChannel, both_starts,
                         [](const auto& info) { return start_name(info.param); });

// --- signal state ------------------------------------------------------------------------

class ChildSignals : public EitherStart<Start> {};

TEST_P(ChildSignals, StartWithEveryDispositionDefaultAndNothingBlocked) {
    struct sigaction pipe_action {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    ASSERT_EQ(pipe_action.sa_handler, SIG_IGN) << "the test process must ignore SIGPIPE";

    // The spawning thread blocks a signal; the child must not inherit the mask.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    Command command = probe("signals");
    command.out = Stdio::piped;
    const Finished probed = starter_.run_to_end(command);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    EXPECT_EQ(probed.output.stdout_bytes, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

INSTANTIATE_TEST_SUITE_P(Starts, ChildSignals, both_starts,
                         [](const auto& info) { return start_name(info.param); });

// --- start errors ------------------------------------------------------------------------

struct ExecFailureRow {
    const char* name;
    const char* program;
    ErrorKind kind;
    int code;
};

class ChildExecFailure : public testing::TestWithParam<ExecFailureRow> {};

// The failure must come out of spawn itself, not as a child that starts and then exits with a code
// such as 127.
TEST_P(ChildExecFailure, IsTheSpawnError) {
    const ExecFailureRow& row = GetParam();
    const Result<Child> child = Child::spawn(Command{.program = row.program});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().kind(), row.kind);
    EXPECT_EQ(child.error().code(), row.code);
}

INSTANTIATE_TEST_SUITE_P(Table, ChildExecFailure,
                         testing::Values(ExecFailureRow{"no_such_file",
                                                        "/nonexistent/torvik-test/program",
                                                        ErrorKind::not_found, ENOENT},
                                         // not executable, even for root
                                         ExecFailureRow{"not_executable", "/etc/passwd",
                                                        ErrorKind::permission_denied, EACCES}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChildSpawn, ExecFailureRendersAsTheOsError) {
    EXPECT_EQ(Child::spawn(Command{.program = "/nonexistent/torvik-test/program"}).error().render(),
              R"(OsError { kind: NotFound, code: 2, message: "No such file or directory" })");
}

// Where the system's error would mislead, the rendering says what is wrong with the program.
struct ExplainedExecRow {
    const char* name;
    // Makes the program in the directory and gives its path.
    std::function<fs::path(const fs::path& dir)> make;
    std::string rendering;  // {P} stands for the program's path, {D} for the directory's
};

void write_program(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, fs::perms::owner_all);
}

fs::path script(const fs::path& dir, const std::string& name, const std::string& first_line) {
    write_program(dir / name, first_line + "\necho never\n");
    return dir / name;
}

class ChildExplainedExec : public testing::TestWithParam<ExplainedExecRow> {};

TEST_P(ChildExplainedExec, SaysWhatIsMissing) {
    const test_support::TempDir dir("torvik-exec");
    const fs::path program = GetParam().make(dir.path());
    const Result<Child> child = Child::spawn(Command{.program = program});
    ASSERT_FALSE(child.ok());
    std::string expected = GetParam().rendering;
    for (std::size_t at; (at = expected.find("{P}")) != std::string::npos;)
        expected.replace(at, 3, program.string());
    for (std::size_t at; (at = expected.find("{D}")) != std::string::npos;)
        expected.replace(at, 3, dir.path().string());
    EXPECT_EQ(child.error().render(), expected);
}

// A copy of a binary whose loader's name is changed to one that does not exist.
fs::path binary_without_loader(const fs::path& dir) {
    std::ifstream in("/bin/true", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    const std::size_t at = bytes.find(loader);
    if (at == std::string::npos) return "/bin/true";  // not this machine's loader: the row shows
    bytes.replace(at, loader.size(), "/lib64/ld-missing-x86-64.so");
    write_program(dir / "no_loader", bytes);
    return dir / "no_loader";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildExplainedExec,
    testing::Values(
        ExplainedExecRow{
            "directory", [](const fs::path& dir) { return dir; },
            R"(Error { kind: IsADirectory, message: "{D} is a directory, not a program" })"},
        ExplainedExecRow{"missing_interpreter",
                         [](const fs::path& dir) {
                             return script(dir, "plim", "#! /nonexistent/torvik-test/python3 -u");
                         },
                         "Error { kind: NotFound, message: \"the interpreter "
                         "/nonexistent/torvik-test/python3 that the #! line of {P} names does not "
                         "exist\" }"},
        ExplainedExecRow{"interpreter_missing_its_own",
                         [](const fs::path& dir) {
                             const fs::path inner =
                                 script(dir, "inner", "#!/nonexistent/torvik-test/sh");
                             return script(dir, "plim", "#!" + inner.string());
                         },
                         "Error { kind: NotFound, message: \"the interpreter {D}/inner that the #! "
                         "line of {P} names exists, but something it needs does not\" }"},
        ExplainedExecRow{"binary_without_its_loader", binary_without_loader,
                         "Error { kind: NotFound, message: \"{P} exists, but something it needs "
                         "to run does not (for a binary, its dynamic loader)\" }"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- exit status and reaping ---------------------------------------------------------------

struct ExitRow {
    const char* name;
    const char* script;
    int code;
    std::optional<int> signal;
};

class ChildExit : public testing::TestWithParam<ExitRow> {};

TEST_P(ChildExit, CodeOfANormalExitMinusOneForASignal) {
    const ExitRow& row = GetParam();
    const ExitStatus status = run_to_end(sh(row.script)).status;
    EXPECT_EQ(status.code(), row.code);
    EXPECT_EQ(status.signal(), row.signal);
}

// 255 is the largest code a normal exit can report here, and it must stay apart from the -1 for a
// signal. In the last two scripts the shell signals itself, since $$ is its own pid.
INSTANTIATE_TEST_SUITE_P(Table, ChildExit,
                         testing::Values(ExitRow{"exit_0", "exit 0", 0, std::nullopt},
                                         ExitRow{"exit_3", "exit 3", 3, std::nullopt},
                                         ExitRow{"exit_255", "exit 255", 255, std::nullopt},
                                         ExitRow{"sigkill", "kill -KILL $$", -1, SIGKILL},
                                         ExitRow{"sigterm", "kill -TERM $$", -1, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChildReaping, WaitAndKillAfterReapingUseTheKeptStatus) {
    Child child = spawn_ok(sh("exit 7"));
    ASSERT_EQ(child.wait().value().code(), 7);
    // A second waitpid would fail with ECHILD, a kill of the pid with ESRCH (or hit a stranger).
    EXPECT_TRUE(child.kill().ok());
    EXPECT_EQ(child.wait().value().code(), 7);
    const Result<std::optional<ExitStatus>> polled = child.try_wait();
    ASSERT_TRUE(polled.ok());
    ASSERT_TRUE(polled.value().has_value());
    EXPECT_EQ(polled.value().value().code(), 7);
}

TEST(ChildReaping, TryWaitSeesARunningChildThenKillEndsIt) {
    Command command = sh("read line");  // runs until its input ends
    command.in = Stdio::piped;
    Child child = spawn_ok(command);
    // The handle holds the write end of the input and has written nothing, so the shell's read
    // cannot return and the child is still running here.
    const Result<std::optional<ExitStatus>> running = child.try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running.value().has_value());

    ASSERT_TRUE(child.kill().ok());
    const ExitStatus status = child.wait().value();
    EXPECT_EQ(status.code(), -1);
    EXPECT_EQ(status.signal(), SIGKILL);
    EXPECT_TRUE(child.kill().ok());
}

// --- pipes -------------------------------------------------------------------------------

TEST(ChildPipes, WriteToAChildThatExitedWithoutReadingIsBrokenPipe) {
    // wait comes first so that the child's read end is surely closed; an earlier write could land
    // in the pipe buffer and succeed. The handle keeps its write end across wait. The write
    // reports EPIPE instead of ending the test process only because SIGPIPE is ignored.
    Command command = sh("exit 0");
    command.in = Stdio::piped;
    Child child = spawn_ok(command);
    ASSERT_EQ(child.wait().value().code(), 0);
    const Status written = child.write_stdin("nobody reads this");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code(), EPIPE);
    EXPECT_EQ(written.error().kind(), ErrorKind::broken_pipe);
}

struct UnreadRow {
    const char* name;
    const char* script;
    std::size_t unread;  // of the 5 bytes written
};

class ChildInputReader : public testing::TestWithParam<UnreadRow> {};

// The write comes after the child's exit where it exits at once: with the reader held it never
// meets a closed pipe, and what the child did not read stays countable.
TEST_P(ChildInputReader, CountsWhatTheChildLeftUnread) {
    Command command = sh(GetParam().script);
    command.in = Stdio::piped;
    Child child = spawn_ok(command);
    const Fd reader = child.input_reader();
    ASSERT_TRUE(reader.valid());
    if (GetParam().unread == 5) {
        ASSERT_EQ(child.wait().value().code(), 0);
    }
    ASSERT_TRUE(child.write_stdin("hello").ok());
    child.close_stdin();
    ASSERT_EQ(child.wait().value().code(), 0);
    EXPECT_EQ(unread_bytes(reader).value(), GetParam().unread);
}

INSTANTIATE_TEST_SUITE_P(Table, ChildInputReader,
                         testing::Values(UnreadRow{"exits_without_reading", "exit 0", 5},
                                         UnreadRow{"reads_two_bytes",
                                                   "dd bs=1 count=2 of=/dev/null 2>/dev/null", 3},
                                         UnreadRow{"reads_to_the_end", "cat >/dev/null", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChildInputReader, NoneWithoutAnInputPipe) {
    Child child = spawn_ok(sh("exit 0"));
    EXPECT_FALSE(child.input_reader().valid());
    EXPECT_EQ(child.wait().value().code(), 0);
}

struct FloodRow {
    const char* name;
    const char* script;
};

class ChildFloods : public testing::TestWithParam<FloodRow> {};

// Each script fills one pipe far beyond its 64 KiB before it writes the other.
TEST_P(ChildFloods, BothOutputsAreReadAtOnce) {
    // Reading one pipe to its end before the other would hang in one of the two rows: the child
    // would block on the full pipe while the reader waits on the quiet one.
    Command command = sh(GetParam().script);
    command.out = command.err = Stdio::piped;
    const Finished finished = run_to_end(command);
    EXPECT_EQ(finished.status.code(), 0);
    // 1 << 20 is 1048576, the count given to head and 16 times 64 KiB. The stderr bytes are zeros,
    // which std::string compares by length like any others.
    EXPECT_EQ(finished.output.stdout_bytes, std::string(1 << 20, 'o'));
    EXPECT_EQ(finished.output.stderr_bytes, std::string(1 << 20, '\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildFloods,
    testing::Values(
        FloodRow{"stderr_first",
                 "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero | tr '\\0' o"},
        FloodRow{"stdout_first",
                 "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero >&2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildPipes, ReadOutputsClosesTheInputFirst) {
    Command command = sh("cat; echo end");
    command.in = command.out = Stdio::piped;
    Child child = spawn_ok(command);
    ASSERT_TRUE(child.write_stdin("data ").ok());
    const Result<ChildOutput> output = child.read_outputs();  // cat ends only when input does
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output.value().stdout_bytes, "data end\n");
    EXPECT_FALSE(child.has_stdin());
    EXPECT_EQ(child.wait().value().code(), 0);
}

TEST(ChildPipes, TakenEndsLeaveTheHandle) {
    Command command = sh("echo out; echo err >&2");
    command.out = command.err = Stdio::piped;
    Child child = spawn_ok(command);
    EXPECT_FALSE(child.has_stdin());
    std::optional<Fd> out = child.take_stdout();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(child.take_stdout().has_value());
    const Result<ChildOutput> rest = child.read_outputs();  // only stderr is left to it
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(rest.value().stdout_bytes, "");
    EXPECT_EQ(rest.value().stderr_bytes, "err\n");
    // The shell wrote this line before the one on stderr, so its four bytes already wait in the
    // pipe, which keeps them until they are read.
    EXPECT_EQ(read_to_end(out.value().get()).value(), "out\n");
    EXPECT_EQ(child.wait().value().code(), 0);
}

// --- process groups ----------------------------------------------------------------------

// The state letter of a process from /proc ('R', 'S', 'T' stopped, 'Z' zombie), or 0 when it
// is gone.
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may itself hold spaces or a parenthesis, so the last one is searched
    // for. In "12 (sh) S 1" it stands at index 6 and the state at index 8. For a process that is
    // gone the text stays empty, nothing is found and the result is 0.
    const std::size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? 0 : text[name_end + 2];
}

// The parent of pid from /proc (0 when it is gone).
pid_t parent_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(file, text);
    const std::size_t end = text.rfind(')');
    return end == std::string::npos ? 0 : std::stoi(text.substr(end + 4));
}

// Whether pid is gone or a zombie within a second (a SIGKILL takes effect a moment later).
bool ends_soon(pid_t pid) {
    for (int tries = 0; tries < 100; ++tries) {
        const char state = state_of(pid);
        if (state == 0 || state == 'Z') return true;
        ::usleep(10'000);
    }
    return false;
}

// The first line the child prints on its output, read from the taken pipe end.
std::string first_line(Fd& out) {
    // Reads one byte at a time so that nothing after the line end is consumed. The end of the pipe
    // or a read error also ends the line, giving what came so far.
    std::string line;
    char byte = 0;
    while (::read(out.get(), &byte, 1) == 1 && byte != '\n') line += byte;
    return line;
}

// A session of its own, without a controlling terminal: the child cannot take the terminal's
// foreground (tcsetpgrp works only on one's controlling terminal), so Ctrl-C never goes to it.
class ChildSession : public EitherStart<Start> {};

TEST_P(ChildSession, ChildLeadsAProcessGroupAndASessionOfItsOwn) {
    Command command = sh("echo $$ $(cut -d' ' -f5-7 /proc/$$/stat)");
    command.out = Stdio::piped;
    std::istringstream words(starter_.run_to_end(command).output.stdout_bytes);
    pid_t pid = 0, group = 0, session = 0;
    int terminal = -1;
    words >> pid >> group >> session >> terminal;
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, ::getpgrp());
    EXPECT_EQ(session, pid);
    EXPECT_EQ(terminal, 0) << "the child has a controlling terminal";
}

INSTANTIATE_TEST_SUITE_P(Starts, ChildSession, both_starts,
                         [](const auto& info) { return start_name(info.param); });

// Each script starts a background sleep and prints its pid; whatever the handle does next
// must end the sleep too, and nothing waits on the pipe that the sleep holds.
struct GroupRow {
    const char* what;
    const char* script;
    bool kill_first;  // kill the child while it runs; else let it exit by itself
};

class ChildGroupEnds : public testing::TestWithParam<GroupRow> {};

TEST_P(ChildGroupEnds, WhatTheChildStartedEndsWithIt) {
    const GroupRow& row = GetParam();
    Command command = sh(row.script);
    command.out = Stdio::piped;
    Child child = spawn_ok(command);
    Fd out = std::move(*child.take_stdout());
    // Having read the pid also proves that the sleep was started before the kill below.
    const pid_t sleeper = std::stoi(first_line(out));
    if (row.kill_first) {
        ASSERT_TRUE(child.kill().ok());
    }
    // In the row without a kill, this reaping is what ends the sleep. The sleep is the shell's
    // child, not this process's, so its end is watched through /proc.
    ASSERT_TRUE(child.wait().ok());
    EXPECT_TRUE(ends_soon(sleeper)) << "the background sleep outlived the child";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildGroupEnds,
    testing::Values(GroupRow{"killed_while_it_waits", "sleep 60 & echo $!; wait", true},
                    GroupRow{"exited_leaving_it_running", "sleep 60 & echo $!", false}),
    [](const testing::TestParamInfo<GroupRow>& info) { return info.param.what; });

TEST(ChildGroups, ReadOutputsEndsWhenAnExitedChildLeftItsPipesHeld) {
    Command command = sh("sleep 60 & echo $!");  // the sleep keeps the output pipe open
    command.out = Stdio::piped;
    // The SIGKILL goes to what is left of the group after the shell has exited, so the shell's own
    // status remains 0.
    const Finished finished = run_to_end(command);
    EXPECT_EQ(finished.status.code(), 0);
    EXPECT_TRUE(ends_soon(std::stoi(finished.output.stdout_bytes)));
}

// A helper left in the group that writes every few milliseconds: the pipes are never quiet,
// and still the child's exit must end the read. A watchdog ends the group after 10 s, so
// that a hang shows as a failure, not as a stalled suite.
TEST(ChildGroups, ReadOutputsEndsAtTheExitWhileAHelperChatters) {
    Command command = sh("(while :; do echo chatter; sleep 0.005; done) & exit 0");
    command.out = command.err = Stdio::piped;
    Child child = spawn_ok(command);
    std::atomic<bool> done{false}, rescued{false};
    std::thread watchdog([&, group = child.pid()] {
        for (int waited = 0; waited < 1000 && !done; ++waited) ::usleep(10'000);
        if (!done) {
            rescued = true;
            ::kill(-group, SIGKILL);
        }
    });
    const Result<ChildOutput> output = child.read_outputs();
    done = true;
    watchdog.join();
    EXPECT_TRUE(output.ok());
    EXPECT_FALSE(rescued) << "read_outputs waited on the helper's pipes past the child's exit";
    EXPECT_EQ(child.wait().value().code(), 0);
}

TEST(ChildGroups, SignalGroupStopsAndContinuesTheWholeGroupAndKillEndsItStopped) {
    Command command = sh("sleep 60 & echo $!; wait");
    command.out = Stdio::piped;
    Child child = spawn_ok(command);
    // Whatever fails below, nothing stays stopped once the test is over.
    struct KillAtEnd {
        // The guard is declared after the child, so it is destroyed first and its reference is
        // still valid. When the test passes, the child is already reaped: kill then does nothing
        // and wait returns the kept status.
        Child& child;
        ~KillAtEnd() {
            (void)child.kill();
            (void)child.wait();
        }
    } kill_at_end{child};
    Fd out = std::move(*child.take_stdout());
    const pid_t sleeper = std::stoi(first_line(out));
    // Polls for about a second, since a signal takes effect a moment after it is sent. It looks at
    // the sleep, which is reached only if the signal goes to the group and not to the shell alone.
    const auto all_in = [&](char state) {
        for (int tries = 0; tries < 100; ++tries) {
            if (state_of(sleeper) == state) return true;
            ::usleep(10'000);
        }
        return false;
    };
    ASSERT_TRUE(child.signal_group(SIGSTOP).ok());
    EXPECT_TRUE(all_in('T'));
    const Result<std::optional<ExitStatus>> stopped = child.try_wait();
    ASSERT_TRUE(stopped.ok());
    EXPECT_FALSE(stopped.value().has_value()) << "a stopped child has not exited";
    ASSERT_TRUE(child.signal_group(SIGCONT).ok());
    EXPECT_TRUE(all_in('S'));

    // Stopped once more so that the kill meets a group that cannot run.
    ASSERT_TRUE(child.signal_group(SIGSTOP).ok());
    ASSERT_TRUE(child.kill().ok());
    EXPECT_EQ(child.wait().value().signal(), SIGKILL);
    EXPECT_TRUE(ends_soon(sleeper)) << "a stopped member outlived the kill";

    // Reaped: the pid may name a stranger's group now, which gets nothing.
    const Status after = child.signal_group(SIGCONT);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().code(), ESRCH);
    EXPECT_TRUE(child.kill().ok());
}

// A process that leaves the group escapes the group's kill; as the subreaper this process gets
// it back when its parent dies, and end_strays ends it. A running child that a handle owns is
// left alone.
TEST(ChildGroups, WhatLeftTheGroupComesBackAndEndStraysEndsIt) {
    ASSERT_TRUE(become_subreaper());
    Command owned_command = sh("read line");
    owned_command.in = Stdio::piped;
    Child owned = spawn_ok(owned_command);

    // The pid comes from the detached process itself, so the shell exits only after the setsid.
    Command command = sh("echo $(setsid sh -c 'echo $$; exec sleep 60 >/dev/null 2>&1' &)");
    command.out = Stdio::piped;
    const Finished finished = run_to_end(command);
    const pid_t escaped = std::stoi(finished.output.stdout_bytes);
    const auto back = [&] {  // reparented as its parent exits: at once, or very soon
        for (int tries = 0; tries < 100; ++tries) {
            const std::string stat = [&] {
                std::ifstream file("/proc/" + std::to_string(escaped) + "/stat");
                std::string text;
                std::getline(file, text);
                return text;
            }();
            const std::size_t end = stat.rfind(')');
            if (end != std::string::npos && std::stoi(stat.substr(end + 4)) == ::getpid())
                return true;
            ::usleep(10'000);
        }
        return false;
    };
    ASSERT_TRUE(back()) << "the detached sleep did not come back to this process";

    const std::vector<Stray> strays = end_strays();
    ASSERT_EQ(strays.size(), 1u);
    EXPECT_EQ(strays[0].pid, escaped);
    EXPECT_EQ(strays[0].command, "sleep 60");
    EXPECT_EQ(state_of(escaped), 0) << "killed and reaped";
    EXPECT_EQ(stray_warnings("send", strays),
              std::vector<std::string>{"process " + std::to_string(escaped) +
                                       " \"sleep 60\" had left its call's process group; it was "
                                       "killed after the send"});

    const Result<std::optional<ExitStatus>> still = owned.try_wait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still.value().has_value()) << "an owned child was taken for a stray";
    ASSERT_TRUE(owned.kill().ok());
    EXPECT_EQ(owned.wait().value().signal(), SIGKILL);
    EXPECT_TRUE(end_strays().empty());
}

// A stray that leads a group of its own ends with that group at once, and only the stray is
// named: a member of its group (here a sleep it started) never left a call's group, and is
// no stray of its own once the stray has died.
TEST(ChildGroups, AStrayEndsWithItsGroupAndIsNamedAlone) {
    ASSERT_TRUE(become_subreaper());
    Command command =
        sh("echo $(setsid sh -c 'sleep 60 >/dev/null 2>&1 & echo $$ $!; "
           "exec sleep 61 >/dev/null 2>&1' &)");
    command.out = Stdio::piped;
    std::istringstream pids(run_to_end(command).output.stdout_bytes);
    pid_t stray = 0, member = 0;
    pids >> stray >> member;
    ASSERT_GT(member, 0);
    for (int tries = 0; tries < 100 && parent_of(stray) != ::getpid(); ++tries) ::usleep(10'000);
    ASSERT_EQ(parent_of(stray), ::getpid()) << "the detached shell did not come back";

    const std::vector<Stray> strays = end_strays();
    ASSERT_EQ(strays.size(), 1u) << "named: " << stray_warnings("send", strays).back();
    EXPECT_EQ(strays[0].pid, stray);
    EXPECT_EQ(strays[0].command, "sleep 61");
    EXPECT_TRUE(ends_soon(member)) << "the stray's group outlived it";
    EXPECT_EQ(state_of(stray), 0) << "killed and reaped";
}

// What a call detaches lives for the run: a look reaps the detached process that ended by
// itself and kills none that runs on; the run's end ends those, each named once, and one that
// stayed in the listener's group (a double fork without setsid) is known as the listener's.
TEST(ChildGroups, ALookReapsWhatEndedAndKillsNothingUntilTheRunsEnd) {
    ASSERT_TRUE(become_subreaper());
    const auto back = [&](pid_t pid, char state) {
        for (int tries = 0; tries < 200; ++tries) {
            if (parent_of(pid) == ::getpid() && (state == 0 || state_of(pid) == state)) return true;
            ::usleep(10'000);
        }
        return false;
    };
    // The "listener": its subshell starts a sleep and exits, so the sleep comes back here in
    // the listener's group.
    Command listener_command = sh("(sleep 60 >/dev/null 2>&1 & echo $!); read line");
    listener_command.in = listener_command.out = Stdio::piped;
    Child listener = spawn_ok(listener_command);
    std::optional<Fd> listener_out = listener.take_stdout();
    ASSERT_TRUE(listener_out.has_value());
    const pid_t in_group = std::stoi(first_line(*listener_out));
    // A "send" that detaches one process that runs on and one that exits at once.
    Command command =
        sh("echo $(setsid sh -c 'echo $$; exec sleep 60 >/dev/null 2>&1' &) "
           "$(setsid sh -c 'echo $$' &)");
    command.out = Stdio::piped;
    std::istringstream pids(run_to_end(command).output.stdout_bytes);
    pid_t daemon = 0, ended = 0;
    pids >> daemon >> ended;
    ASSERT_GT(ended, 0);
    ASSERT_TRUE(back(daemon, 0) && back(in_group, 0)) << "the detached sleeps did not come back";
    ASSERT_TRUE(back(ended, 'Z')) << "the detached shell that exits did not come back ended";

    DetachedProcesses detached;
    detached.look("after the send");
    EXPECT_EQ(state_of(ended), 0) << "the look left a zombie";
    EXPECT_EQ(state_of(daemon), 'S') << "the look ended a detached process";
    EXPECT_EQ(state_of(in_group), 'S') << "the look ended the listener's detached process";
    detached.look("after the stop");  // seen before: named by its first look

    ASSERT_TRUE(listener.kill().ok());
    EXPECT_EQ(listener.wait().value().signal(), SIGKILL);
    const std::vector<Detached> at_end = detached.end(listener.pid());
    std::vector<std::string> lines;
    for (const Detached& one : at_end) lines.push_back(detached_line(one));
    std::sort(lines.begin(), lines.end());
    const auto line = [](pid_t pid, const std::string& origin) {
        return "process " + std::to_string(pid) + " \"sleep 60\" (" + origin +
               ") ran until the run's end and was ended then";
    };
    std::vector<std::string> expected = {
        line(daemon, "seen first after the send"),
        line(in_group, "detached by the listener; seen first after the send")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(state_of(daemon), 0) << "killed and reaped";
    EXPECT_TRUE(ends_soon(in_group));
    EXPECT_TRUE(end_strays().empty());
}

// --- the bounded wait --------------------------------------------------------------------

// How often the calling thread has blocked so far (its voluntary context switches).
long times_blocked() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// The bounded wait must see the exit of a child of either start.
class ChildBoundedWait : public EitherStart<Start> {
protected:
    Child start(const Command& command) { return starter_.start(command); }
    const fs::path& dir_ = starter_.dir();
};

// The child exits when the test writes to a FIFO, a good while after the wait began: the
// waiting thread sleeps until the exit and wakes at it, blocking once, where a wait that
// looked in steps would have woken at each of them.
TEST_P(ChildBoundedWait, WakesAtTheExitNotInSteps) {
    const fs::path fifo = dir_ / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Child child = start({.program = "/bin/sh", .args = {"-c", "read line < \"$0\"; exit 5", fifo}});
    std::thread exit_trigger([&] {
        const int end = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once the child reads it
        std::this_thread::sleep_for(1s);  // a wait in steps of up to 200 ms wakes 5 times
        (void)::write(end, "go\n", 3);
        ::close(end);
    });
    const long blocked_before = times_blocked();
    const Result<std::optional<ExitStatus>> exited = child.wait_for(60s);
    const long blocked = times_blocked() - blocked_before;
    exit_trigger.join();
    ASSERT_TRUE(exited.ok()) << exited.error().render();
    ASSERT_TRUE(exited.value().has_value());
    EXPECT_EQ(exited.value()->code(), 5);
    // Once in the wait; a lock of the reaping or a sanitizer's runtime may add one or two.
    EXPECT_LE(blocked, 3) << "the waiting thread blocked " << blocked
                          << " times before the exit: it waited in steps";
}

// A child that does not exit within the bound: nothing, and it runs on, still the handle's.
TEST_P(ChildBoundedWait, BoundEndsTheWaitAndTheChildRunsOn) {
    Command command = sh("read line");  // runs until its input ends
    command.in = Stdio::piped;
    Child child = start(command);
    const Result<std::optional<ExitStatus>> waited = child.wait_for(20ms);
    ASSERT_TRUE(waited.ok()) << waited.error().render();
    EXPECT_FALSE(waited.value().has_value());
    EXPECT_TRUE(end_strays().empty()) << "a child still owned was taken for a stray";
    EXPECT_FALSE(child.try_wait().value().has_value());

    ASSERT_TRUE(child.kill().ok());
    const Result<std::optional<ExitStatus>> killed = child.wait_for(60s);
    ASSERT_TRUE(killed.ok() && killed.value().has_value());
    EXPECT_EQ(killed.value()->signal(), SIGKILL);
}

// A child that had exited before the wait is reaped at once, with no time left to wait; later
// waits give the kept status.
TEST_P(ChildBoundedWait, AChildThatHadExitedIsReapedAtOnce) {
    Child child = start(sh("exit 3"));
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (state_of(child.pid()) != 'Z' && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(state_of(child.pid()), 'Z');
    for (int wait = 0; wait < 2; ++wait) {
        const Result<std::optional<ExitStatus>> waited = child.wait_for(0ms);
        ASSERT_TRUE(waited.ok()) << waited.error().render();
        ASSERT_TRUE(waited.value().has_value());
        EXPECT_EQ(waited.value()->code(), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, ChildBoundedWait, both_starts, [](const auto& info) {
    return std::string(info.param == Start::plain ? "plain" : "held");
});

// --- ownership ---------------------------------------------------------------------------

TEST(ChildHandle, MovedHandleKeepsProcessAndPipes) {
    Command command = sh("cat");
    command.in = command.out = Stdio::piped;
    std::optional<Child> first(spawn_ok(command));
    Child second = std::move(*first);
    first.reset();  // the moved-from handle owns nothing to close or kill
    // Succeeds only if destroying the first handle left the moved pipe ends open.
    ASSERT_TRUE(second.write_stdin("still here").ok());
    EXPECT_EQ(second.read_outputs().value().stdout_bytes, "still here");
    EXPECT_EQ(second.wait().value().code(), 0);
}

TEST(ChildHandle, ReleasingClosesItsPipesButNeverKills) {
    Command command = sh("read line; echo survived");
    command.in = command.out = Stdio::piped;
    std::optional<Child> child(spawn_ok(command));
    // Taken before the handle goes; otherwise the output pipe would lose its reader and the
    // child's echo would fail.
    Fd out = child->take_stdout().value();
    child.reset();  // closes the input: the child reads its end and carries on
    EXPECT_EQ(read_to_end(out.get()).value(), "survived\n");
}

}  // namespace
}  // namespace torvik
