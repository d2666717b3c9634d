// The output file (--output FORMAT:PATH, TORVIK_OUTPUT): harness_demo writes the report of
// that format to the file beside the report on its stdout, which stays as it was; a bad value
// is a usage error, and a file that cannot be written fails the run with a line that says why.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace torvik {
namespace {

using test_support::Finished;
using Json = nlohmann::json;

constexpr const char* demo_seed = "18121093538032485797";  // demo::failed_record's

// harness_demo with a passing case and one that fails with a seed; TORVIK_OUTPUT only as given.
Finished run_demo(const std::vector<std::string>& args, const test_support::EnvPairs& more = {}) {
    test_support::EnvPairs set = {{"DEMO_CASES", "passes,fails_with_a_record"}};
    set.insert(set.end(), more.begin(), more.end());
    return test_support::run_child(
        {.program = HARNESS_DEMO_PATH,
         .args = args,
         .env = test_support::environment_with(set, {"DEMO_", "TORVIK_OUTPUT"})});
}

// The report with its times left out: they differ from one run to the next.
// The report with its durations and its wall-clock moments (which two runs a second apart do not
// share) as "T".
std::string without_times(const std::string& report) {
    const std::string moments = std::regex_replace(
        report, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z?"), "T");
    return std::regex_replace(moments, std::regex("[0-9]+\\.[0-9]+(e-?[0-9]+)?s?"), "T");
}

std::string replaced(std::string text, const std::string& path) {
    if (const auto at = text.find("{file}"); at != std::string::npos) text.replace(at, 6, path);
    return text;
}

struct FileRow {
    const char* name;
    std::vector<std::string> args;  // "{file}" stands for the output file's path
    test_support::EnvPairs env;
    const char* file_format;  // what the file must hold
};

void PrintTo(const FileRow& row, std::ostream* out) { *out << row.name; }

class OutputFile : public testing::TestWithParam<FileRow> {};

TEST_P(OutputFile, HoldsItsReportBesideAnUnchangedStdoutReport) {
    const FileRow& row = GetParam();
    const test_support::TempDir dir("torvik-output-file");
    const std::string path = dir / "report";
    // What an earlier run left there is replaced.
    std::ofstream(path) << "stale report\n";
    std::vector<std::string> args;
    for (const std::string& arg : row.args) args.push_back(replaced(arg, path));
    test_support::EnvPairs env;
    for (const auto& [name, value] : row.env) env.emplace_back(name, replaced(value, path));

    const Finished with_file = run_demo(args, env);
    EXPECT_EQ(with_file.exit_code, 101) << with_file.err;
    EXPECT_EQ(with_file.err, "");
    std::vector<std::string> stdout_args;
    for (const std::string& arg : row.args)
        if (arg.find("{file}") == std::string::npos && arg != "--output")
            stdout_args.push_back(arg);
    const Finished without = run_demo(stdout_args);
    EXPECT_EQ(without_times(with_file.out), without_times(without.out));

    const std::optional<std::string> written = test_support::read_text(path);
    ASSERT_TRUE(written) << path;
    if (std::string(row.file_format) == "json") {
        std::vector<Json> lines;
        for (const std::string& line : test_support::lines_of(*written))
            lines.push_back(Json::parse(line));  // throws on the stale line
        ASSERT_EQ(lines.size(), 6u) << *written;
        EXPECT_EQ(lines.front()["event"], "started");
        EXPECT_EQ(lines[4]["name"], "fails_with_a_record");
        EXPECT_EQ(lines[4]["seed"], demo_seed);
        EXPECT_EQ(lines.back()["event"], "failed");
        return;
    }
    if (std::string(HARNESS_TESTS_PYTHON3).empty()) GTEST_SKIP() << "no python3 to judge the XML";
    const Finished verdict = test_support::run_child({.program = HARNESS_TESTS_PYTHON3,
                                                      .args = {JUNIT_STRUCTURE_PATH, path},
                                                      .env = test_support::environment_with({})});
    ASSERT_EQ(verdict.exit_code, 0) << verdict.err << "\n" << *written;
    const Json cases = Json::parse(verdict.out)["suites"][0]["cases"];
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_TRUE(cases[0]["failure"].is_null());
    EXPECT_NE(
        cases[1]["failure"]["text"].get<std::string>().find(
            std::string("replay the failing run: ") + HARNESS_DEMO_PATH + " --seed " + demo_seed),
        std::string::npos)
        << cases[1]["failure"];
}

INSTANTIATE_TEST_SUITE_P(
    Files, OutputFile,
    testing::Values(
        FileRow{"junit_by_option_beside_pretty", {"--output", "junit:{file}"}, {}, "junit"},
        FileRow{
            "json_by_option_beside_json", {"--format", "json", "--output=json:{file}"}, {}, "json"},
        FileRow{
            "json_by_variable_beside_terse", {"-q"}, {{"TORVIK_OUTPUT", "json:{file}"}}, "json"},
        FileRow{"junit_by_variable_beside_junit",
                {"--format", "junit"},
                {{"TORVIK_OUTPUT", "junit:{file}"}},
                "junit"},
        // The command line wins, as GoogleTest's flag wins over GTEST_OUTPUT.
        FileRow{"option_over_variable",
                {"--output", "json:{file}"},
                {{"TORVIK_OUTPUT", "junit:/nonexistent/torvik/report.xml"}},
                "json"}),
    [](const testing::TestParamInfo<FileRow>& info) { return info.param.name; });

TEST(OutputFileVariable, AnEmptyValueWritesNoFileAndABadOneIsAUsageErrorOfOneLine) {
    EXPECT_EQ(run_demo({"-q"}, {{"TORVIK_OUTPUT", ""}}).exit_code, 101);
    for (const char* value : {"junit", "xml:report.xml", "pretty:report.txt", "json:", ":x"}) {
        const Finished finished = run_demo({"-q"}, {{"TORVIK_OUTPUT", value}});
        EXPECT_EQ(finished.exit_code, 2) << value;
        EXPECT_EQ(finished.err, std::string("error: invalid value \"") + value +
                                    "\" for TORVIK_OUTPUT (expected junit:PATH or json:PATH)\n");
        EXPECT_EQ(finished.out, "") << value;
    }
}

TEST(OutputFileUnwritable, FailsTheRunAndNamesTheFile) {
    const test_support::TempDir dir("torvik-output-file");
    const std::string missing = (dir / "no such directory" / "report.xml").string();
    const std::pair<std::string, std::string> rows[] = {
        // A write that fails: the run ends, its stdout report whole, and then fails.
        {"/dev/full",
         "error: cannot write to the output file \"/dev/full\": OsError { kind: StorageFull, "
         "code: 28, message: \"No space left on device\" }\n"},
        // A file that cannot be made stops the run before it starts.
        {missing, "error: cannot write to the output file \"" + missing +
                      "\": OsError { kind: NotFound, code: 2, message: \"No such file or "
                      "directory\" }\n"},
    };
    for (const auto& [path, error] : rows) {
        const Finished finished = run_demo({"-q", "--output", "junit:" + path});
        EXPECT_EQ(finished.exit_code, 101) << path;
        EXPECT_EQ(finished.err, error);
    }
    EXPECT_NE(run_demo({"-q", "--output", "junit:/dev/full"}).out.find("result:"),
              std::string::npos);
}

}  // namespace
}  // namespace torvik
