// The system-call holds: a child under the hold-point filter behaves as without it; the hold
// points inside the home are seen with their words and none outside it; a planned hold
// delays the call by its time, bounded, and release_all or the supervisor's end let it go at
// once; a hold forces the order of two calls; a held child is started as a spawned one; a
// call whose memory cannot be read stalls no other.
#include "process/held_spawn.hpp"
#include "process/hold_classifier.hpp"
#include "process/hold_supervisor.hpp"
#include "process/strays.hpp"
#include "process/syscall_table.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace torvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

Command sh(const std::string& script, const fs::path& cwd) {
    return Command{.program = "/bin/sh",
                   .args = {"-c", "cd '" + cwd.string() + "' && " + script},
                   .out = Stdio::piped,
                   .err = Stdio::piped};
}

struct Ran {
    ChildOutput output;
    int code = -2;
};

Ran finish(Child& child) {
    Ran ran;
    Result<ChildOutput> output = child.read_outputs();
    EXPECT_TRUE(output.ok()) << output.error().render();
    if (output.ok()) ran.output = output.value();
    Result<ExitStatus> status = child.wait();
    EXPECT_TRUE(status.ok()) << status.error().render();
    if (status.ok()) ran.code = status.value().code();
    return ran;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits (bounded) until the supervisor's record shows what `done` asks for.
bool eventually(const HoldSupervisor& supervisor,
                const std::function<bool(const HoldReport&)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (done(supervisor.report())) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class Holds : public testing::Test {
protected:
    void SetUp() override {
        if (const HoldAvailability& holds = holds_available(); !holds.available)
            GTEST_SKIP() << "system-call holds are not available here: " << holds.reason;
        fs::create_directory(home());
    }

    fs::path home() const { return dir_ / "home"; }

    std::unique_ptr<HoldSupervisor> supervisor(HoldPlan plan = {},
                                               std::chrono::milliseconds bound = max_hold) {
        Result<std::unique_ptr<HoldSupervisor>> started =
            HoldSupervisor::start({.home = home(), .plan = std::move(plan), .bound = bound});
        if (!started.ok()) throw std::runtime_error(started.error().render());
        return std::move(started).value();
    }

    // A call started under the filter and served by `on` under `label`.
    Child start(HoldSupervisor& on, const std::string& label, const Command& command,
                HoldSupervisor::CallId* id = nullptr) {
        Result<HeldChild> held = Child::spawn_held(command);
        if (!held.ok()) throw std::runtime_error("spawn_held: " + held.error().render());
        const HoldSupervisor::CallId call =
            on.add(label, std::move(held.value().notifications), std::move(held.value().output));
        if (id) *id = call;
        return std::move(held.value().child);
    }

    TempDir dir_{"torvik-holds"};
};

// The threads of this process.
std::size_t thread_count() {
    const fs::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(fs::begin(tasks), fs::end(tasks)));
}

// Waits up to `bound` for the child's exit; a child still running then is killed. Whether it
// exited by itself.
bool exits_within(Child& child, std::chrono::milliseconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < give_up) {
        const Result<std::optional<ExitStatus>> status = child.try_wait();
        if (!status.ok() || status.value()) return true;
        std::this_thread::sleep_for(1ms);
    }
    (void)child.kill();
    return false;
}

std::vector<std::string> words_of(const CallRecord& call) {
    std::vector<std::string> words;
    for (const SeenPoint& point : call.points) words.push_back(point.words);
    return words;
}

std::string all_words(const CallRecord& call) {
    std::string all;
    for (const std::string& text : words_of(call)) all += text + "\n";
    return all;
}

// --- the filter changes nothing ------------------------------------------------------------

struct SameRow {
    const char* name;
    const char* script;
};

class SameAsPlain : public Holds, public testing::WithParamInterface<SameRow> {};

// Files, listing, renames, links, locks, pipes, standard output and error, an exit status:
// all as in a plain run, with every notified call let go.
TEST_P(SameAsPlain, OutputStatusAndFiles) {
    const auto run = [&](bool held, const fs::path& where) {
        fs::create_directory(where);
        const Command command = sh(GetParam().script, where);
        Ran ran;
        if (!held) {
            Result<Child> child = Child::spawn(command);
            EXPECT_TRUE(child.ok());
            if (child.ok()) ran = finish(child.value());
            return ran;
        }
        auto served = supervisor();
        HoldSupervisor::CallId id = 0;
        Child child = start(*served, "call", command, &id);
        ran = finish(child);
        served->exited(id);
        return ran;
    };
    const Ran plain = run(false, dir_ / "plain");
    const Ran held = run(true, home() / "work");
    EXPECT_EQ(held.output.stdout_bytes, plain.output.stdout_bytes);
    EXPECT_EQ(held.output.stderr_bytes, plain.output.stderr_bytes);
    EXPECT_EQ(held.code, plain.code);
    EXPECT_EQ(read_file(home() / "work" / "out"), read_file(dir_ / "plain" / "out"));
}

INSTANTIATE_TEST_SUITE_P(
    Holds, SameAsPlain,
    testing::Values(SameRow{"files",
                            "mkdir -p a/b && printf 'one\\ntwo\\n' > a/b/f && cat a/b/f && "
                            "mv a/b/f a/b/g && ln a/b/g a/h && ls a a/b && rm a/h && "
                            "cat a/b/g > out && echo err >&2 && exit 3"},
                    SameRow{"pipes_and_locks",
                            "seq 1 2000 | sort -r | head -3 > out && flock out cat out && "
                            "python3 -c 'import fcntl,os; f=open(\"out\",\"a\"); fcntl.lockf(f, "
                            "fcntl.LOCK_EX); f.write(\"x\\n\"); print(os.listdir(\".\"))'"},
                    SameRow{"big_output",
                            "head -c 300000 /dev/zero | tr '\\0' a | tee out | wc -c"}),
    [](const testing::TestParamInfo<SameRow>& row) { return std::string(row.param.name); });

// The child starts as Child::spawn starts it: 0, 1 and 2 only, no signal ignored or blocked.
TEST_F(Holds, StartsWithCleanDescriptorsAndSignals) {
    for (const char* mode : {"fds", "signals"}) {
        const Command command{.program = CHILD_PROBE_PATH, .args = {mode}, .out = Stdio::piped};
        Result<Child> plain = Child::spawn(command);
        ASSERT_TRUE(plain.ok());
        const Ran expected = finish(plain.value());
        auto served = supervisor();
        Child child = start(*served, "probe", command);
        const Ran got = finish(child);
        // The pipes' inode numbers differ from run to run.
        const auto kinds = [](std::string text) {
            for (std::size_t at = 0; (at = text.find(":[", at)) != std::string::npos;)
                text.erase(at, text.find(']', at) - at + 1);
            return text;
        };
        EXPECT_EQ(kinds(got.output.stdout_bytes), kinds(expected.output.stdout_bytes)) << mode;
        EXPECT_EQ(got.code, 0);
    }
}

// As a spawned child: a session and a group of its own, no controlling terminal, and owned
// until reaped, so that the stray hunt after a call neither kills it nor names it.
TEST_F(Holds, LeadsASessionOfItsOwnAndIsNoStray) {
    Command command = sh("echo $$ $(cut -d' ' -f5-7 /proc/$$/stat); read line", home());
    command.in = Stdio::piped;
    auto served = supervisor();
    HoldSupervisor::CallId id = 0;
    Child child = start(*served, "call", command, &id);
    EXPECT_EQ(end_strays().size(), 0u) << "the held call was taken for a stray";
    const Result<std::optional<ExitStatus>> running = child.try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running.value().has_value()) << "the stray hunt ended the held call";
    ASSERT_TRUE(child.write_stdin("go\n").ok());
    const Ran ran = finish(child);
    served->exited(id);
    std::istringstream words(ran.output.stdout_bytes);
    pid_t pid = 0, group = 0, session = 0;
    int terminal = -1;
    words >> pid >> group >> session >> terminal;
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(terminal, 0) << "the held child has a controlling terminal";
}

TEST_F(Holds, ProgramThatCannotRunIsAFailureToStart) {
    fs::path not_executable = dir_ / "script";
    std::ofstream(not_executable) << "echo hi\n";
    const Result<HeldChild> missing = Child::spawn_held({.program = dir_ / "no-such-program"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
    const Result<HeldChild> refused = Child::spawn_held({.program = not_executable});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::permission_denied);
}

// --- hold points -----------------------------------------------------------------------------

TEST_F(Holds, SeesHoldPointsInsideTheHomeWithTheirWords) {
    auto served = supervisor();
    HoldSupervisor::CallId id = 0;
    Child child = start(*served, "call",
                        sh("mkdir -p s/new s/cur && printf hello > s/new/X && ls s/new && "
                           "mv s/new/X s/cur/X && cat s/cur/X && rm s/cur/X",
                           home()),
                        &id);
    const Ran ran = finish(child);
    served->exited(id);
    EXPECT_EQ(ran.code, 0) << ran.output.stderr_bytes;
    EXPECT_EQ(ran.output.stdout_bytes, "X\nhello");
    ASSERT_TRUE(eventually(*served, [](const HoldReport& r) { return r.calls.at(0).exited; }));
    const HoldReport report = served->report();
    ASSERT_EQ(report.calls.size(), 1u);
    const CallRecord& call = report.calls[0];
    EXPECT_EQ(call.label, "call");
    const std::vector<std::string> words = words_of(call);
    std::string all;
    for (const std::string& text : words) all += text + "\n";
    for (const char* expected :
         {"mkdir(s/new)", "openat(s/new/X, truncating)", "write(stdout, 2 bytes)",
          "getdents64(s/new)", "renameat2(s/new/X -> s/cur/X)", "openat(s/cur/X)", "read(s/cur/X)",
          "write(stdout, 5 bytes)", "unlinkat(s/cur/X)"})
        EXPECT_NE(all.find(expected), std::string::npos) << expected << " not in\n" << all;
    // Indices in the order seen; a point passed again gets none, but only an observation.
    std::set<HoldKey> passed;
    std::size_t next = 0;
    for (const SeenPoint& point : call.points) {
        EXPECT_EQ(point.words, point.point.words());
        const bool again = !passed.insert(point.point.key()).second && !point.point.changes();
        EXPECT_EQ(point.index, again ? repeated_point : next++) << point.words;
    }
    EXPECT_EQ(call.indexed, next);
    EXPECT_GE(call.notifications, call.points.size());
    EXPECT_TRUE(report.holds.empty());
}

// A poll's next round (the same open and read again) gets no index, so the action after it
// has the same index however many rounds came first, and a plan that holds that index holds
// that action; a write, or an open that truncates, passed again is a new point.
TEST_F(Holds, APollsNextRoundsLeaveTheIndicesOfWhatFollows) {
    struct Seen {
        std::size_t rename_index;
        std::string held;
        std::size_t writes;
        std::size_t truncations;
    };
    const auto run = [&](int rounds, std::size_t hold_at) {
        fs::remove_all(home() / "s");
        fs::create_directories(home() / "s");
        auto served = supervisor(
            {.holds = {
                 {.call = "call", .point = hold_at, .longest = 1ms, .until = HoldUntil::time}}});
        HoldSupervisor::CallId id = 0;
        Child child = start(*served, "call",
                            sh("echo a > s/f; i=0; while [ $i -lt " + std::to_string(rounds) +
                                   " ]; do read x < s/f; i=$((i+1)); done; echo b >> s/f; "
                                   "echo b >> s/f; : > s/f; mv s/f s/g",
                               home()),
                            &id);
        EXPECT_EQ(finish(child).code, 0);
        served->exited(id);
        const HoldReport report = served->report();
        Seen seen{repeated_point, report.holds.empty() ? "" : report.holds[0].words, 0, 0};
        for (const SeenPoint& point : report.calls.at(0).points) {
            if (point.words.starts_with("rename")) seen.rename_index = point.index;
            if (point.words.starts_with("write(s/f")) {
                EXPECT_NE(point.index, repeated_point) << point.words;
                ++seen.writes;
            }
            if (point.words.ends_with("(s/f, truncating)")) {
                EXPECT_NE(point.index, repeated_point) << point.words;
                ++seen.truncations;
            }
        }
        return seen;
    };
    const Seen once = run(1, 0);
    ASSERT_NE(once.rename_index, repeated_point);
    EXPECT_EQ(once.writes, 3u);
    EXPECT_EQ(once.truncations, 2u);  // echo a > s/f, and : > s/f
    for (const int rounds : {1, 6}) {
        const Seen seen = run(rounds, once.rename_index);
        EXPECT_EQ(seen.rename_index, once.rename_index) << rounds << " rounds";
        EXPECT_TRUE(seen.held.starts_with("rename")) << rounds << " rounds: held " << seen.held;
    }
}

// Unarmed, nothing counts and nothing is held: points are numbered from arm() on, and the
// plan's hold at point 0 is made at the first point after it.
TEST_F(Holds, AnUnarmedSupervisorCountsAndHoldsNothingUntilArmed) {
    Result<std::unique_ptr<HoldSupervisor>> started = HoldSupervisor::start(
        {.home = home(),
         .plan = {{{.call = "call", .point = 0, .longest = 20ms, .until = HoldUntil::time}}},
         .armed = false});
    ASSERT_TRUE(started.ok()) << started.error().render();
    HoldSupervisor& served = *started.value();
    Command command = sh("mkdir before && read line && mkdir after", home());
    command.in = Stdio::piped;
    HoldSupervisor::CallId id = 0;
    Child child = start(served, "call", command, &id);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(home() / "before") && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fs::exists(home() / "before"));
    served.arm();
    ASSERT_TRUE(child.write_stdin("go\n").ok());
    const Ran ran = finish(child);
    served.exited(id);
    EXPECT_EQ(ran.code, 0) << ran.output.stderr_bytes;
    const HoldReport report = served.report();
    ASSERT_EQ(report.calls.size(), 1u);
    EXPECT_EQ(words_of(report.calls[0]), std::vector<std::string>{"mkdir(after)"});
    ASSERT_EQ(report.holds.size(), 1u);
    EXPECT_EQ(report.holds[0].words, "mkdir(after)");
    EXPECT_EQ(report.holds[0].released_by, HoldRelease::time);
}

// Links, truncation, locks and the vector and file-to-file writes, with their words.
TEST_F(Holds, SeesLinksLocksAndVectorWrites) {
    auto served = supervisor();
    HoldSupervisor::CallId id = 0;
    const std::string script =
        "import fcntl, os\n"
        "open('f', 'w').write('12345')\n"
        "os.symlink('f', 's'); os.link('f', 'h'); os.truncate('f', 3)\n"
        "fd = os.open('f', os.O_RDWR)\n"
        "fcntl.flock(fd, fcntl.LOCK_EX); fcntl.lockf(fd, fcntl.LOCK_EX)\n"
        "os.writev(1, [b'ab', b'cde']); os.sendfile(1, fd, 0, 3)\n";
    Child child =
        start(*served, "call",
              Command{.program = "/usr/bin/python3",
                      .args = {"-c", "import os; os.chdir('" + home().string() + "'); exec(" +
                                         testing::PrintToString(script) + ")"},
                      .out = Stdio::piped,
                      .err = Stdio::piped},
              &id);
    const Ran ran = finish(child);
    served->exited(id);
    ASSERT_EQ(ran.code, 0) << ran.output.stderr_bytes;
    EXPECT_EQ(ran.output.stdout_bytes, "abcde123");
    std::string all;
    for (const std::string& text : words_of(served->report().calls.at(0))) all += text + "\n";
    for (const char* expected :
         {"symlink(f -> s)", "link(f -> h)", "truncate(f)", "flock(f)", "fcntl(f, F_SETLKW)",
          "writev(stdout, 5 bytes)", "sendfile(f -> stdout, 3 bytes)"})
        EXPECT_NE(all.find(expected), std::string::npos) << expected << " not in\n" << all;
}

// A home named through a symbolic link: a path under the link's name and one under the real
// name (the working directory, as the kernel gives it) are both inside it.
TEST_F(Holds, HomeNamedThroughASymbolicLink) {
    const fs::path link = dir_ / "link";
    fs::create_directory_symlink(home(), link);
    Result<std::unique_ptr<HoldSupervisor>> started = HoldSupervisor::start({.home = link});
    ASSERT_TRUE(started.ok());
    HoldSupervisor::CallId id = 0;
    Child child =
        start(*started.value(), "call",
              sh("printf x > '" + (link / "a").string() + "' && printf y > b", link), &id);
    EXPECT_EQ(finish(child).code, 0);
    started.value()->exited(id);
    const std::vector<std::string> words = words_of(started.value()->report().calls.at(0));
    EXPECT_NE(std::find(words.begin(), words.end(), "openat(a, truncating)"), words.end())
        << testing::PrintToString(words);
    EXPECT_NE(std::find(words.begin(), words.end(), "openat(b, truncating)"), words.end())
        << testing::PrintToString(words);
}

TEST_F(Holds, CallsOutsideTheHomeAreNoHoldPoints) {
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    auto served = supervisor();
    HoldSupervisor::CallId id = 0;
    Child child = start(*served, "call",
                        sh("mkdir d && printf x > d/f && mv d/f d/g && cat d/g > /dev/null && "
                           "ls d > /dev/null && cat /etc/hostname > /dev/null",
                           elsewhere),
                        &id);
    const Ran ran = finish(child);
    served->exited(id);
    EXPECT_EQ(ran.code, 0);
    const CallRecord call = served->report().calls.at(0);
    EXPECT_TRUE(call.points.empty()) << testing::PrintToString(words_of(call));
    EXPECT_GT(call.notifications, 0u);
}

// A process of the call that writes into a pipe of the call's own (a shell's command
// substitution) writes to its caller, not to the call's standard output: no hold point.
TEST_F(Holds, OnlyTheCallsOwnOutputIsItsStandardOutput) {
    auto served = supervisor();
    HoldSupervisor::CallId id = 0;
    Child child = start(*served, "call", sh("x=$(printf inner); printf '%s!' \"$x\"", home()), &id);
    const Ran ran = finish(child);
    served->exited(id);
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.output.stdout_bytes, "inner!");
    EXPECT_EQ(words_of(served->report().calls.at(0)),
              std::vector<std::string>{"write(stdout, 6 bytes)"});
}

// --- the table's rows ----------------------------------------------------------------------

std::string action_text(HoldAction action) {
    switch (action) {
    case HoldAction::open: return "open";
    case HoldAction::create: return "create";
    case HoldAction::read: return "read";
    case HoldAction::list: return "list";
    case HoldAction::lock: return "lock";
    case HoldAction::write: return "write";
    case HoldAction::rename: return "rename";
    case HoldAction::link: return "link";
    case HoldAction::remove: return "remove";
    case HoldAction::truncate: return "truncate";
    }
    return "?";
}

// A key in words: its action, its targets with their kinds, and its flags.
std::string key_text(const HoldKey& key) {
    const auto target = [](const PointTarget& t) {
        switch (t.kind) {
        case TargetKind::home: return "home:" + t.name;
        case TargetKind::outside: return "outside:" + t.name;
        case TargetKind::text: return "text:" + t.name;
        case TargetKind::descriptor: return "fd:" + t.name;
        case TargetKind::standard_output: return std::string("stdout");
        case TargetKind::unreadable: return std::string("?");
        case TargetKind::none: return std::string();
        }
        return std::string("!");
    };
    std::string text = action_text(key.action) + "(" + target(key.target);
    if (key.second) text += " -> " + target(key.second);
    if (key.flags.truncating) text += ", truncating";
    if (key.flags.lock != LockCommand::none)
        text += ", lock " + std::to_string(static_cast<int>(key.flags.lock));
    return text + ")";
}

struct Pinned {
    const char* words;
    const char* key;
    int rank;
    bool changes;
};

// Each x86_64 call of the table made once by the probe, as the classifier reads it: its words,
// its key (the action, not the call: a pread64 is a read), its rank and whether it changes
// anything. A write to standard output ranks 0 whichever call makes it; a copy from a file of
// the home to a descriptor outside it reads the file.
TEST_F(Holds, EveryRowOfTheTableHasItsWordsKeyAndRank) {
    const std::vector<Pinned> pinned = {
        {"open(f)", "open(home:f)", 2, false},
        {"openat(f, truncating)", "open(home:f, truncating)", 1, true},
        {"openat2(f)", "open(home:f)", 2, false},
        {"creat(c, truncating)", "open(home:c, truncating)", 1, true},
        {"mkdir(m)", "create(home:m)", 2, true},
        {"mkdirat(m2)", "create(home:m2)", 2, true},
        {"rename(c -> c2)", "rename(home:c -> home:c2)", 0, true},
        {"renameat(c2 -> c3)", "rename(home:c2 -> home:c3)", 0, true},
        {"renameat2(c3 -> c4)", "rename(home:c3 -> home:c4)", 0, true},
        {"link(c4 -> l1)", "link(home:c4 -> home:l1)", 0, true},
        {"linkat(c4 -> l2)", "link(home:c4 -> home:l2)", 0, true},
        {"symlink(c4 -> s1)", "link(text:c4 -> home:s1)", 0, true},
        {"symlinkat(c4 -> s2)", "link(text:c4 -> home:s2)", 0, true},
        {"unlink(l1)", "remove(home:l1)", 0, true},
        {"unlinkat(l2)", "remove(home:l2)", 0, true},
        {"rmdir(m)", "remove(home:m)", 0, true},
        {"truncate(f)", "truncate(home:f)", 1, true},
        {"ftruncate(f)", "truncate(home:f)", 1, true},
        {"getdents(d)", "list(home:d)", 4, false},
        {"getdents64(d)", "list(home:d)", 4, false},
        {"flock(f)", "lock(home:f)", 4, false},
        {"fcntl(f, F_SETLK)", "lock(home:f, lock 1)", 4, false},
        {"write(f, 1 bytes)", "write(home:f)", 1, true},
        {"read(f)", "read(home:f)", 3, false},
        {"pread64(f)", "read(home:f)", 3, false},
        {"readv(f)", "read(home:f)", 3, false},
        {"preadv(f)", "read(home:f)", 3, false},
        {"preadv2(f)", "read(home:f)", 3, false},
        {"write(stdout, 2 bytes)", "write(stdout)", 0, true},
        {"pwrite64(stdout, 2 bytes)", "write(stdout)", 0, true},
        {"writev(stdout, 2 bytes)", "write(stdout)", 0, true},
        {"pwritev(stdout, 2 bytes)", "write(stdout)", 0, true},
        {"pwritev2(stdout, 2 bytes)", "write(stdout)", 0, true},
        {"sendfile(f -> stdout, 1 bytes)", "write(home:f -> stdout)", 0, true},
        {"splice(f -> stdout, 1 bytes)", "write(home:f -> stdout)", 0, true},
        {"copy_file_range(f -> stdout, 1 bytes)", "write(home:f -> stdout)", 0, true},
        {"copy_file_range(f -> fd 9, 1 bytes)", "read(home:f -> fd:9)", 3, false},
    };
    auto served = supervisor();
    HoldSupervisor::CallId id = 0;
    Child child = start(*served, "call",
                        sh("exec '" + std::string(HOLD_PROBE_PATH) + "' every-call", home()), &id);
    const Ran ran = finish(child);
    served->exited(id);
    ASSERT_EQ(ran.code, 0) << ran.output.stderr_bytes;
    const HoldReport report = served->report();
    std::map<std::string, HoldPoint> seen;
    for (const SeenPoint& point : report.calls.at(0).points) seen.emplace(point.words, point.point);
    std::set<std::string_view> rows_seen;
    for (const Pinned& row : pinned) {
        SCOPED_TRACE(row.words);
        const auto found = seen.find(row.words);
        ASSERT_NE(found, seen.end()) << "not among the points seen:\n"
                                     << all_words(report.calls.at(0));
        const HoldPoint& point = found->second;
        EXPECT_EQ(point.words(), row.words);
        EXPECT_EQ(key_text(point.key()), row.key);
        EXPECT_EQ(point.rank(), row.rank);
        EXPECT_EQ(point.changes(), row.changes);
        rows_seen.insert(point.call);
    }
    for (const SyscallRow& row : syscall_table())
        if (row.x86_64 != no_call) {
            EXPECT_TRUE(rows_seen.contains(row.name)) << row.name << " has no pinned point";
        }
}

// A call of the table made through the i386 ABI (int $0x80) or the x32 one is seen: it goes
// on unheld, and the record says so once for each ABI. (x32 calls are notified even where the
// kernel has no x32, which then fails them.)
TEST_F(Holds, CallsThroughAnotherAbiAreSeenAndNotedAsNotHeld) {
    auto served = supervisor();
    HoldSupervisor::CallId id = 0;
    Child child = start(*served, "call",
                        sh("'" + std::string(HOLD_PROBE_PATH) + "' other-abis && '" +
                               HOLD_PROBE_PATH + "' other-abis",
                           home()),
                        &id);
    const Ran ran = finish(child);
    served->exited(id);
    ASSERT_EQ(ran.code, 0) << ran.output.stderr_bytes;
    const bool i386 = ran.output.stdout_bytes.starts_with("i386 ");
    std::vector<std::string> expected;
    if (i386) expected.push_back("mkdir i386");
    expected.push_back("mkdir x32");
    std::vector<std::string> noted;
    const HoldReport report = served->report();
    for (const HoldNotice& notice : report.notices) {
        EXPECT_EQ(notice.kind, HoldNoticeKind::other_abi);
        noted.push_back(notice.system_call + " " + notice.abi);
    }
    EXPECT_EQ(noted, expected) << ran.output.stdout_bytes;
    // Its lines on standard output are its only points.
    for (const SeenPoint& point : report.calls.at(0).points) {
        EXPECT_EQ(point.point.written().kind, TargetKind::standard_output) << point.words;
    }
    if (i386) {
        EXPECT_TRUE(fs::is_directory(home() / "i386")) << "the i386 call did not go on";
    }
}

// --- holds -----------------------------------------------------------------------------------

// The call waits at its first hold point (the open of s/f) for the planned time, then goes on.
TEST_F(Holds, HoldDelaysTheCallByItsTimeAndIsBounded) {
    struct Row {
        std::chrono::milliseconds longest;
        std::chrono::milliseconds bound;
        std::chrono::milliseconds expected;
    };
    for (const Row& row : {Row{300ms, max_hold, 300ms}, Row{60s, 200ms, 200ms}}) {
        auto served = supervisor(
            {.holds =
                 {{.call = "call", .point = 0, .longest = row.longest, .until = HoldUntil::time}}},
            row.bound);
        const auto began = std::chrono::steady_clock::now();
        Child child = start(*served, "call", sh("printf x > f && cat f", home()));
        const Ran ran = finish(child);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(ran.output.stdout_bytes, "x");
        const HoldReport report = served->report();
        ASSERT_EQ(report.holds.size(), 1u);
        const MadeHold& hold = report.holds[0];
        EXPECT_EQ(hold.words, "openat(f, truncating)");
        EXPECT_EQ(hold.released_by, HoldRelease::time);
        EXPECT_GE(hold.held_for, row.expected);
        EXPECT_LT(hold.held_for, row.expected + 500ms);
        EXPECT_GE(took, row.expected);
        EXPECT_TRUE(report.calls[0].points[0].held);
    }
}

// release_all, and the supervisor's end, let a call held for a minute go at once, and the
// call goes on as if it had never been held: its remaining calls are served.
TEST_F(Holds, ReleaseAllAndTheSupervisorsEndLetGoAtOnce) {
    for (const bool by_destruction : {false, true}) {
        auto served = supervisor(
            {.holds = {{.call = "call", .point = 0, .longest = 60s, .until = HoldUntil::time}}},
            60s);
        Child child = start(*served, "call", sh("printf x > f && cat f && ls", home()));
        ASSERT_TRUE(eventually(*served, [](const HoldReport& r) { return !r.holds.empty(); }));
        const auto released = std::chrono::steady_clock::now();
        if (by_destruction)
            served.reset();
        else
            served->release_all();
        const Ran ran = finish(child);
        EXPECT_LT(std::chrono::steady_clock::now() - released, 5s);
        if (by_destruction) continue;  // its remaining calls are no longer served
        EXPECT_EQ(ran.code, 0) << ran.output.stderr_bytes;
        EXPECT_EQ(ran.output.stdout_bytes, "xf\n");
        const HoldReport report = served->report();
        EXPECT_EQ(report.holds.at(0).released_by, HoldRelease::release_all);
        // From now on nothing is held: a second run of the same plan goes through.
        EXPECT_EQ(report.holds.size(), 1u);
    }
}

// Two calls that append to one file in the home: started in the order A, B, and run alone, A
// writes first; held at its write until B has exited, A writes last. Held until B passes a
// hold point, A is let go at B's first one.
TEST_F(Holds, HoldForcesTheOrderOfTwoCalls) {
    const std::string append = "echo $0 >> log";
    const auto a_then_b = [&](const PlannedHold& hold) {
        fs::remove(home() / "log");
        auto served = supervisor({.holds = {hold}});
        HoldSupervisor::CallId a_id = 0;
        HoldSupervisor::CallId b_id = 0;
        Command a = sh(append, home());
        a.args.push_back("A");
        Command b = sh(append, home());
        b.args.push_back("B");
        Child first = start(*served, "A", a, &a_id);
        EXPECT_TRUE(eventually(*served, [](const HoldReport& r) { return !r.holds.empty(); }));
        Child second = start(*served, "B", b, &b_id);
        EXPECT_EQ(finish(second).code, 0);
        served->exited(b_id);
        EXPECT_EQ(finish(first).code, 0);
        served->exited(a_id);
        return std::make_pair(read_file(home() / "log"), served->report());
    };
    const auto [log, report] = a_then_b({.call = "A", .point = 1, .until = HoldUntil::other_exit});
    EXPECT_EQ(log, "B\nA\n");
    ASSERT_EQ(report.holds.size(), 1u);
    EXPECT_EQ(report.holds[0].words, "write(log, 2 bytes)");
    EXPECT_EQ(report.holds[0].released_by, HoldRelease::other_exit);
    EXPECT_EQ(report.holds[0].releaser, "B");

    const auto [unused, by_point] = a_then_b({.call = "A", .point = 0, .other = "B"});
    ASSERT_EQ(by_point.holds.size(), 1u);
    EXPECT_EQ(by_point.holds[0].released_by, HoldRelease::other_point);
    EXPECT_EQ(by_point.holds[0].releaser, "B");
    EXPECT_EQ(by_point.holds[0].releaser_words, "openat(log)");
}

// --- what cannot be read ---------------------------------------------------------------------

// Threads of the call name a path in a page that userfaultfd keeps unfilled, so that a read of
// it waits in the kernel for good. Each such call goes on unheld once the read bound has
// passed, the call's other calls go on meanwhile (and are still counted and held as planned),
// and the supervisor's end joins the readers that were stuck, whether the faulting process had
// ended by then or was still running. Past max_stuck_readers stuck reads nothing is classified
// any more. Nothing is left: no thread, no process.
TEST_F(Holds, ACallWhoseMemoryCannotBeReadStallsNoOther) {
    struct Row {
        const char* name;
        std::size_t threads;
        bool stays;  // the faulting process still runs at the supervisor's end
    };
    for (const Row& row : {Row{"the faulting process ends first", 1, false},
                           Row{"the supervisor ends first", 1, true},
                           Row{"past the stuck readers' bound", max_stuck_readers + 1, false}}) {
        SCOPED_TRACE(row.name);
        fs::remove_all(home());
        fs::create_directory(home());
        const std::size_t threads_before = thread_count();
        auto served = supervisor(
            {.holds = {{.call = "call", .point = 3, .longest = 1ms, .until = HoldUntil::time}}});
        Command command = sh("exec '" + std::string(HOLD_PROBE_PATH) + "' unreadable " +
                                 std::to_string(row.threads) + (row.stays ? " stay" : ""),
                             home());
        command.in = Stdio::piped;
        HoldSupervisor::CallId id = 0;
        Child child = start(*served, "call", command, &id);
        const auto began = std::chrono::steady_clock::now();
        if (row.stays) {
            ASSERT_TRUE(eventually(*served, [](const HoldReport& r) {
                return r.calls.at(0).points.size() >= 11;  // ten mkdirs and the line
            }));
        } else {
            const bool went_on = exits_within(child, 20s);
            const Ran ran = finish(child);
            if (ran.code == 77) GTEST_SKIP() << ran.output.stdout_bytes;
            ASSERT_TRUE(went_on) << "the other calls waited for the unreadable one";
            EXPECT_EQ(ran.code, 0) << ran.output.stderr_bytes;
            EXPECT_EQ(ran.output.stdout_bytes, "went on\n");
            served->exited(id);
        }
        const HoldReport report = served->report();
        std::vector<std::string> expected;
        std::vector<HoldNoticeKind> notices(std::min(row.threads, max_stuck_readers),
                                            HoldNoticeKind::unreadable);
        if (row.threads > max_stuck_readers) {
            notices.push_back(HoldNoticeKind::classifying_ended);
        } else {
            for (int i = 0; i < 10; ++i) expected.push_back("mkdir(d" + std::to_string(i) + ")");
            expected.push_back("write(stdout, 8 bytes)");
        }
        EXPECT_EQ(words_of(report.calls.at(0)), expected);
        EXPECT_EQ(report.holds.size(), expected.empty() ? 0u : 1u);
        if (!expected.empty() && !report.holds.empty()) {
            EXPECT_EQ(report.holds[0].words, "mkdir(d3)");
        }
        std::vector<HoldNoticeKind> kinds;
        for (const HoldNotice& notice : report.notices) {
            kinds.push_back(notice.kind);
            EXPECT_EQ(notice.call, "call");
            if (notice.kind == HoldNoticeKind::unreadable) {
                EXPECT_EQ(notice.system_call, "openat");
            }
        }
        EXPECT_EQ(kinds, notices);
        const auto ending = std::chrono::steady_clock::now();
        served.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - ending, 5s) << "the supervisor's end waited";
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
        // The faulting process that was still running was ended with the reader stuck in it.
        if (row.stays) {
            EXPECT_NE(finish(child).code, 0);
        }
        EXPECT_EQ(thread_count(), threads_before) << "a reader thread was left";
    }
}

// --- what the holds make fail -----------------------------------------------------------------

// A call that installs a seccomp filter with a listener of its own gets its listener when run
// plain; held, the kernel refuses it (EBUSY: a filter chain has one listener, and the
// supervisor's is there first), the call goes on, and the record says so, once for the call
// (here two processes of it ask), armed or not.
TEST_F(Holds, AListenerOfTheCallsOwnIsRefusedAndNoted) {
    const std::string probe = "'" + std::string(HOLD_PROBE_PATH) + "' own-listener";
    Result<Child> plain = Child::spawn(sh(probe, home()));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(finish(plain.value()).output.stdout_bytes, "listener\n");

    Result<std::unique_ptr<HoldSupervisor>> started =
        HoldSupervisor::start({.home = home(), .armed = false});
    ASSERT_TRUE(started.ok()) << started.error().render();
    HoldSupervisor& served = *started.value();
    HoldSupervisor::CallId id = 0;
    Child child = start(served, "call", sh(probe + " && " + probe, home()), &id);
    const Ran ran = finish(child);
    served.exited(id);
    EXPECT_EQ(ran.code, 0) << ran.output.stderr_bytes;
    EXPECT_EQ(ran.output.stdout_bytes, "refused EBUSY\nrefused EBUSY\n");
    const HoldReport report = served.report();
    ASSERT_EQ(report.notices.size(), 1u);
    EXPECT_EQ(report.notices[0].kind, HoldNoticeKind::own_listener);
    EXPECT_EQ(report.notices[0].call, "call");
    EXPECT_EQ(report.notices[0].system_call, "seccomp");
    EXPECT_TRUE(report.calls.at(0).points.empty());
}

// The probe runs on a short-lived thread of this process and starts no process: a probe child
// could outlive a worker killed mid-probe and hold the worker's pipes. A copy of the test
// process probes with SIGCHLD blocked, which a child's end would leave pending. Its answer is
// the kept one, and the thread's filter stays on that thread: a notified call of this one
// after the probe goes through.
TEST(HoldsProbe, RunsOnAThreadAndStartsNoProcess) {
    const HoldAvailability& kept = holds_available();
    const pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        sigset_t child_ended, pending;
        sigemptyset(&child_ended);
        sigaddset(&child_ended, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
        const HoldAvailability probed = probe_holds();
        ::sigpending(&pending);
        if (sigismember(&pending, SIGCHLD)) ::_exit(3);
        if (probed.available != kept.available) ::_exit(4);
        ::_exit(::getppid() > 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    ASSERT_TRUE(WIFEXITED(status)) << "the probing copy died: " << status;
    EXPECT_NE(WEXITSTATUS(status), 3) << "the probe started a process";
    EXPECT_NE(WEXITSTATUS(status), 4) << "the probe answered otherwise than the kept answer";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace torvik
