// A report that cannot be written is no pass: with its standard output on /dev/full or on a
// pipe that nobody reads, harness_demo exits 101 and says on stderr why, whatever it was asked
// to write (help, listing, or a report in any format).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

enum class Out { dev_full, unread_pipe };

struct Outcome {
    int exit_code = -1;  // -1 when a signal ended it
    std::string err;
};

// harness_demo with one passing case, stdin on /dev/null, stdout as `out` says and stderr read
// to its end.
Outcome run_demo(const std::vector<std::string>& args, Out out) {
    int err_pipe[2];
    int out_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    ::close(out_pipe[0]);  // nobody reads it: a write meets EPIPE (SIGPIPE is ignored there)

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out == Out::dev_full)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<std::string> texts = {HARNESS_DEMO_PATH};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = {"DEMO_CASES=passes"};
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "DEMO_", 5) != 0) env_texts.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, HARNESS_DEMO_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    if (spawned != 0) {
        ::close(err_pipe[0]);
        throw std::runtime_error("cannot start harness_demo");
    }
    Outcome outcome;
    char buffer[4096];
    for (ssize_t got; (got = ::read(err_pipe[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        outcome.err.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(err_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    return outcome;
}

struct UnwritableRow {
    const char* name;
    std::vector<std::string> args;
    Out out;
    const char* error;  // the rendering of the write's error
};

void PrintTo(const UnwritableRow& row, std::ostream* out) { *out << row.name; }

constexpr const char* storage_full =
    "OsError { kind: StorageFull, code: 28, message: \"No space left on device\" }";
constexpr const char* broken_pipe =
    "OsError { kind: BrokenPipe, code: 32, message: \"Broken pipe\" }";

class UnwritableReport : public testing::TestWithParam<UnwritableRow> {};

TEST_P(UnwritableReport, ExitsNonZeroAndSaysWhy) {
    const UnwritableRow& row = GetParam();
    const Outcome outcome = run_demo(row.args, row.out);
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_EQ(outcome.err,
              std::string("error: cannot write to standard output: ") + row.error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, UnwritableReport,
    testing::Values(
        UnwritableRow{"help_to_dev_full", {"--help"}, Out::dev_full, storage_full},
        UnwritableRow{"list_to_dev_full", {"--list"}, Out::dev_full, storage_full},
        UnwritableRow{"json_list_to_dev_full", {"--list", "--format", "json"}, Out::dev_full,
                      storage_full},
        UnwritableRow{"pretty_report_to_dev_full", {}, Out::dev_full, storage_full},
        UnwritableRow{"terse_report_to_dev_full", {"-q"}, Out::dev_full, storage_full},
        UnwritableRow{"json_report_to_dev_full", {"--format", "json"}, Out::dev_full, storage_full},
        UnwritableRow{"junit_report_to_dev_full", {"--format", "junit"}, Out::dev_full, storage_full},
        UnwritableRow{"pretty_report_to_unread_pipe", {}, Out::unread_pipe, broken_pipe},
        UnwritableRow{"junit_report_to_unread_pipe", {"--format", "junit"}, Out::unread_pipe,
                      broken_pipe}),
    [](const testing::TestParamInfo<UnwritableRow>& info) { return info.param.name; });

}  // namespace
