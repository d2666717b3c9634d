// A report that cannot be written is no pass: with its standard output on /dev/full or on a
// pipe that nobody reads, harness_demo exits 101 and says on stderr why, whatever it was asked
// to write (help, listing, or a report in any format).
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using torvik::test_support::ChildCommand;
using torvik::test_support::Finished;
using torvik::test_support::Output;

enum class Out { dev_full, unread_pipe };

// harness_demo with one passing case, stdin on /dev/null, stdout as `out` says and stderr read
// to its end. Nobody reads the unread pipe: a write meets EPIPE (SIGPIPE is ignored there).
Finished run_demo(const std::vector<std::string>& args, Out out) {
    ChildCommand command{
        .program = HARNESS_DEMO_PATH,
        .args = args,
        .env = torvik::test_support::environment_with({{"DEMO_CASES", "passes"}}, {"DEMO_"})};
    if (out == Out::dev_full) {
        command.out = Output::file;
        command.out_file = "/dev/full";
    } else {
        command.out = Output::reader_gone;
    }
    return torvik::test_support::run_child(command);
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
    const Finished outcome = run_demo(row.args, row.out);
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_EQ(outcome.err,
              std::string("error: cannot write to standard output: ") + row.error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, UnwritableReport,
    testing::Values(
        UnwritableRow{"help_to_dev_full", {"--help"}, Out::dev_full, storage_full},
        UnwritableRow{"list_to_dev_full", {"--list"}, Out::dev_full, storage_full},
        UnwritableRow{
            "json_list_to_dev_full", {"--list", "--format", "json"}, Out::dev_full, storage_full},
        UnwritableRow{"pretty_report_to_dev_full", {}, Out::dev_full, storage_full},
        UnwritableRow{"terse_report_to_dev_full", {"-q"}, Out::dev_full, storage_full},
        UnwritableRow{"json_report_to_dev_full", {"--format", "json"}, Out::dev_full, storage_full},
        UnwritableRow{
            "junit_report_to_dev_full", {"--format", "junit"}, Out::dev_full, storage_full},
        UnwritableRow{"pretty_report_to_unread_pipe", {}, Out::unread_pipe, broken_pipe},
        UnwritableRow{
            "junit_report_to_unread_pipe", {"--format", "junit"}, Out::unread_pipe, broken_pipe}),
    [](const testing::TestParamInfo<UnwritableRow>& info) { return info.param.name; });

}  // namespace
