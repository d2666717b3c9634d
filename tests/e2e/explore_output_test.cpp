// The output file (--output, TORVIK_OUTPUT) of an exploration, in one process and over
// workers: it holds the failing run's report in its own format with the seed the summary names
// (a JUnit failure the command that replays it, a JSON report the summary's line too), and
// nothing of it is left in the TMPDIR.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace test_support = torvik::test_support;
using nlohmann::json;

// One row sets how the exploration runs and how its output file is requested. The name becomes the
// test's suffix, so it must be unique and hold only letters, digits and underscores; jobs is text
// because it goes straight into the argument list.
struct OutputRow {
    const char* name;
    const char* jobs;
    bool by_variable;    // TORVIK_OUTPUT, else --output
    const char* format;  // junit or json
};

class ExploreOutput : public testing::TestWithParam<OutputRow> {};

TEST_P(ExploreOutput, HoldsTheFailingRunWithItsSeed) {
    const OutputRow& row = GetParam();
    const test_support::TempDir tmpdir("torvik-explore-output");
    // The report gets a directory of its own, since the TMPDIR must be empty after the run and the
    // report would count as a leftover there.
    const test_support::TempDir out_dir("torvik-explore-output-file");
    const std::string path = (out_dir / "report").string();
    const std::string value = std::string(row.format) + ":" + path;
    std::vector<std::string> args = {"--explore", "100", "--seed", "1", "--jobs", row.jobs};
    test_support::EnvPairs env = {{"FAKE_PLIM_MODE", "racy_check_then_act"},
                                  {"TMPDIR", tmpdir.path().string()}};
    if (row.by_variable)
        env.emplace_back("TORVIK_OUTPUT", value);
    else
        args.insert(args.end(), {"--output", value});
    // No --format is given, so stdout stays in the default text form, which the replay search
    // below reads whatever format the file has.
    const test_support::Finished run = test_support::run_child(
        {.program = TORVIK_FAKE_EXE,
         .args = args,
         .env = test_support::environment_with(env, {"FAKE_PLIM_", "TEST_", "GTEST_", "TORVIK_"})});
    ASSERT_EQ(run.exit_code, 101) << run.out << run.err;
    std::smatch replay;
    // Either wording will do: which one torvik prints depends on whether the failure came after
    // its schedule had changed something. The digits captured are the seed.
    ASSERT_TRUE(std::regex_search(run.out, replay,
                                  std::regex("(?:replay the failing run|a replay of its seed "
                                             "may pass): [^\n]* --seed ([0-9]+)\n")))
        << run.out;
    // The seed stays text, and the JSON checks below compare it as a string, so a seed written as
    // a JSON number would fail them.
    const std::string seed = replay[1];
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir.path()));

    const std::optional<std::string> written = test_support::read_text(path);
    ASSERT_TRUE(written) << path;
    if (std::string(row.format) == "junit") {
        EXPECT_TRUE(written->starts_with("<?xml")) << *written;
        EXPECT_TRUE(written->ends_with("</testsuites>\n")) << *written;
        EXPECT_NE(written->find("<property name=\"seed\" value=\"" + seed + "\"/>"),
                  std::string::npos)
            << *written;
        // Excluding < keeps the match inside one failure element, and the seed directly before the
        // closing tag means that the replay command ends its text.
        EXPECT_TRUE(std::regex_search(
            *written, std::regex("<failure [^>]*>[^<]*\n(?:replay the failing run|.*a replay of "
                                 "its seed may pass): [^<\n]* --seed " +
                                 seed + "</failure>")))
            << *written;
        return;
    }
    std::vector<json> lines;
    for (const std::string& line : test_support::lines_of(*written))
        lines.push_back(json::parse(line));
    // This must stop the test on a mismatch, because the fixed indexes below rely on five lines.
    ASSERT_EQ(lines.size(), 5u) << *written;
    EXPECT_EQ(lines[0]["type"], "suite");
    EXPECT_EQ(lines[0]["event"], "started");
    EXPECT_EQ(lines[2]["event"], "failed");
    EXPECT_EQ(lines[2]["seed"], seed);
    EXPECT_EQ(lines[3]["type"], "suite");
    EXPECT_EQ(lines[4]["type"], "explore");
    EXPECT_EQ(lines[4]["failing_seed"], seed);
    EXPECT_EQ(lines[4]["base_seed"], "1");
}

// Four of the eight combinations are enough for every pair of job count, format and way of asking
// to occur once.
INSTANTIATE_TEST_SUITE_P(
    Files, ExploreOutput,
    testing::Values(OutputRow{"junit_one_process", "1", false, "junit"},
                    OutputRow{"json_one_process_by_variable", "1", true, "json"},
                    OutputRow{"junit_over_workers_by_variable", "3", true, "junit"},
                    OutputRow{"json_over_workers", "3", false, "json"}),
    [](const testing::TestParamInfo<OutputRow>& info) { return info.param.name; });

}  // namespace
