// The run record as each report shows it: harness_demo's cases fill it (a warned pass, a
// failure with a timeline and stderr tails), and the tests read the pretty, terse, json and
// junit reports of those runs, the long-running notice, --version and --help.
#include "harness/about.hpp"
#include "harness/tests/demo_cases.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace torvik {
namespace {

using test_support::Finished;
using Json = nlohmann::json;

// Every run of harness_demo here starts from this command: DEMO_CASES picks the cases and `more`
// adds further variables. The null input suits a run that ends on its own. A test that has to act
// while waits_in_a_step is still in its step passes a pipe instead, since that case ends when its
// input does.
test_support::ChildCommand demo_command(const std::vector<std::string>& args,
                                        const std::string& cases,
                                        const test_support::EnvPairs& more = {},
                                        test_support::Input in = test_support::Input::null) {
    test_support::EnvPairs set = {{"DEMO_CASES", cases}};
    set.insert(set.end(), more.begin(), more.end());
    return {.program = HARNESS_DEMO_PATH,
            .args = args,
            .env = test_support::environment_with(set, {"DEMO_"}),
            .in = in};
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs the demo to its end with null input and returns the exit code, stdout and stderr together.
// A test that must signal the program or watch its stderr while it runs holds a ChildProcess
// itself.
Finished run(const std::vector<std::string>& args, const std::string& cases,
             const test_support::EnvPairs& more = {}) {
    return test_support::run_child(demo_command(args, cases, more));
}

// The json report is one value per line. Json::parse throws on a line that is not JSON, an empty
// one included, so stray text on stdout ends the test. The line end after the last value gives no
// extra line, because getline stops there.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(Json::parse(line));
    return lines;
}

// The ok or failed event of the case.
Json outcome_of(const std::vector<Json>& lines, const std::string& name) {
    // `line` is const, and operator[] on a const Json needs the key to exist: each line must carry
    // `type`, and each test line of this case `event`. `name` goes through value(), which reads a
    // missing one as empty text.
    for (const Json& line : lines)
        if (line["type"] == "test" && line.value("name", "") == name && line["event"] != "started")
            return line;
    // The ASSERT_ macros return without a value and cannot stand in a function that has a result.
    // ADD_FAILURE marks the test as failed and lets the function return.
    ADD_FAILURE() << "no outcome of " << name;
    return Json::object();
}

// The record's members as the json report must carry them.
void expect_record_members(const Json& event, const RunRecord& record, const std::string& plim) {
    // Several cases are checked through this one helper, so a failed line alone would not tell
    // which case it was about; the trace prints the whole event with it.
    SCOPED_TRACE(event.dump());
    // Each of the record's properties under its name: null where the run set none.
    for (const std::string_view name : demo::record_names().properties) {
        // A null pointer means that the record does not hold the property. The names come from the
        // program's list and not from the record, so unset properties are checked too.
        const PropertyValue* value = record.find(name);
        // A default Json is null and stays so for an unset property. Otherwise the type counts as
        // well as the value: a number 1 in the record is expected as 1 and does not equal the
        // string "1".
        Json expected;
        if (value != nullptr && std::holds_alternative<std::string>(*value))
            expected = std::get<std::string>(*value);
        if (value != nullptr && std::holds_alternative<std::uint64_t>(*value))
            expected = std::get<std::uint64_t>(*value);
        EXPECT_EQ(event[std::string(name)], expected) << name;
    }
    // Stops this helper on a length mismatch, since the loop below indexes both lists by the
    // record's length. The calling test still goes on, because ASSERT returns from the helper
    // alone.
    ASSERT_EQ(event["timeline"].size(), record.timeline.size());
    for (std::size_t i = 0; i < record.timeline.size(); ++i) {
        const Json& entry = event["timeline"][i];
        // The offset's ticks are thousandths of a millisecond: 512300 is expected as 512.3. The
        // cast comes before the division to keep the fraction, and the comparison allows the
        // last-bit difference that printing and parsing a double may leave.
        EXPECT_DOUBLE_EQ(entry["offset_ms"].get<double>(),
                         static_cast<double>(record.timeline[i].offset.count()) / 1000.0);
        EXPECT_EQ(entry["step"], record.timeline[i].step);
        EXPECT_EQ(entry["what"], record.timeline[i].what);
    }
    // Without warnings the member is expected as an empty array and not as null, which is what a
    // Json built from an empty list is.
    EXPECT_EQ(event["warnings"], Json(record.warnings));
    ASSERT_EQ(event["error_outputs"].size(), record.error_outputs.size());
    for (std::size_t i = 0; i < record.error_outputs.size(); ++i) {
        const Json& entry = event["error_outputs"][i];
        // Compares the object as a whole, so an extra member fails as much as a wrong or missing
        // one.
        EXPECT_EQ(entry, (Json{{"call", record.error_outputs[i].call},
                               {"tail", record.error_outputs[i].tail},
                               {"truncated", record.error_outputs[i].truncated}}));
    }
    EXPECT_EQ(event["plim"], plim.empty() ? Json(nullptr) : Json(plim));
    // Unlike the properties above, which are null when unset, seed and schedule are left out of
    // the event altogether.
    EXPECT_EQ(event.contains("seed"), record.seed.has_value());
    if (record.seed) {
        // A string of its digits: a reader that holds numbers as doubles keeps it whole.
        ASSERT_TRUE(event["seed"].is_string()) << event["seed"];
        // The failing case's seed, 18121093538032485797, lies between 2^63 and 2^64, where
        // neighbouring doubles are 2048 apart; as a JSON number it could come back as another seed
        // and replay another run.
        EXPECT_EQ(event["seed"].get<std::string>(), std::to_string(*record.seed));
    }
    // An empty schedule in the record counts as none, so the presence of the member follows from
    // the text itself.
    EXPECT_EQ(event.contains("schedule"), !record.schedule.empty());
    if (!record.schedule.empty()) {
        EXPECT_EQ(event["schedule"], record.schedule);
    }
}

// The message of fails_with_a_record. The pretty text, the json `message` and the junit failure's
// `message` attribute are all held to these same words.
const std::string spawn_message =
    "spawn failed: OsError { kind: NotFound, code: 2, message: \"No such file or directory\" }";

// What the failure report of fails_with_a_record ends with.
const std::string failed_record_text =
    "---- fails_with_a_record record ----\n"
    "plim: /opt/case/plim\n"
    "seed: 18121093538032485797\n"
    "schedule: hook-check before the listener's claim\n"
    "timeline:\n"
    "    -    1.2 ms  home  created\n"
    "    +    0.0 ms  listener  started pid 4242\n"
    "    +  512.3 ms  send  exited 0\n"
    "    +  563.0 ms  hook-check  exited 0\n"
    "warning: the listener exited by itself before the stop (exit status 1)\n"
    "stderr of listener (truncated):\n"
    "    \"Traceback (most recent call last):\"\n"
    "    \"  File \\\"plim\\\", line 3\"\n"
    "    \"ValueError: boom\"\n"
    "stderr of send:\n"
    "    \"\\u{1b}[31merror\\u{1b}[0m <&> \\u{1} ]]>\"\n";

// The two warnings of passes_with_warnings, each with its line end, in the order they are
// reported. They are separate strings because the text reports put something before each one: two
// spaces under pretty, the case's name under terse. The junit report has them one after the other
// with nothing between.
const std::string pass_warnings =
    "warning: the listener did not exit after the stop and was killed\n";
const std::string pass_exit_warning =
    "warning: the listener's exit status was not 0 (killed by signal 9)\n";

// The warned pass runs before the failure, so what follows its warnings is known: the next case's
// line. Checking up to that line also shows that nothing else is printed in between.
TEST(RecordReports, PrettyShowsThePassPathAndWarningsAndEndsAFailureWithItsRecord) {
    const Finished finished = run({}, "passes_with_warnings,fails_with_a_record");
    EXPECT_EQ(finished.exit_code, 101);
    EXPECT_EQ(finished.err, "");
    // The pass's line, its time apart, then its path and warnings.
    const std::size_t line = finished.out.find("\ntest passes_with_warnings ... ok (");
    // Has to stop here when the line is missing: the search below would then find nothing either,
    // and npos + 2 wraps round to 1, so the remainder would begin at the second character of the
    // report.
    ASSERT_NE(line, std::string::npos) << finished.out;
    // The time differs from run to run, so the comparison starts again after the two characters,
    // `)` and the line end, that close it.
    const std::string after_time = finished.out.substr(finished.out.find(")\n", line) + 2);
    EXPECT_TRUE(after_time.starts_with(
        "  delivered by: stream\n"
        "  " +
        pass_warnings + "  " + pass_exit_warning + "test fails_with_a_record ... FAILED"))
        << finished.out;
    // The record ends the failure's section: after the message, before the closing line.
    EXPECT_TRUE(contains(finished.out, "\n" + spawn_message + "\n" + failed_record_text +
                                           "\nresult: 1 passed, 1 failed, 0 skipped\n"))
        << finished.out;
}

// Under terse a pass is a single dot that does not say which case it was. Each warning line
// therefore starts with the case's name, and the warnings come after the row of marks and before
// the failures.
TEST(RecordReports, TerseShowsAPassWarningsOnALineEach) {
    const Finished finished = run({"-q"}, "passes_with_warnings,fails_with_a_record");
    EXPECT_EQ(finished.exit_code, 101);
    EXPECT_TRUE(finished.out.starts_with(
        ".F\n"
        "passes_with_warnings: " +
        pass_warnings + "passes_with_warnings: " + pass_exit_warning + "\nfailures:\n"))
        << finished.out;
    // The failure's record is expected in the same words and indentation as under pretty; terse
    // shortens the case lines, not this block.
    EXPECT_TRUE(contains(finished.out, "\n" + failed_record_text + "\nresult: ")) << finished.out;
}

// 33 is yellow and 0 resets it. The two spaces before the word and the message after the colon
// stay outside the colour.
TEST(RecordReports, ColourPaintsTheWordWarning) {
    const Finished finished = run({"--color", "always"}, "passes_with_warnings");
    EXPECT_TRUE(contains(finished.out, "\n  \x1b[33mwarning:\x1b[0m the listener did not exit"))
        << finished.out;
}

TEST(RecordReports, JsonCarriesEachCaseRecordAndThePlimUnderTest) {
    // fails_with_a_record names its own plim; the others get the program's. The record of one
    // case never reaches the next.
    const Finished finished =
        run({"--format", "json"}, "fails_with_a_record,passes_with_warnings,passes");
    EXPECT_EQ(finished.exit_code, 101);
    const auto lines = json_lines(finished.out);
    ASSERT_FALSE(lines.empty());
    // The start is the wall clock's, in UTC; it is checked end to end under --explore.
    Json started = lines.front();
    EXPECT_TRUE(started.value("started_at", "").ends_with("Z")) << started;
    // `started` is a copy, so the one value that changes with each run can be taken out after its
    // check. The rest is then compared as a whole, which also catches a member that should not be
    // there.
    started.erase("started_at");
    EXPECT_EQ(started, (Json{{"type", "suite"},
                             {"event", "started"},
                             {"test_count", 3},
                             {"plim", demo::default_plim},
                             {"version", torvik_version()}}));
    // Three sources of the plim's path meet in one comparison: the failed case must show the path
    // its own record names, while the two passes must show the program's default.
    const Json failed = outcome_of(lines, "fails_with_a_record");
    EXPECT_EQ(failed["event"], "failed");
    EXPECT_EQ(failed["message"], spawn_message);  // the members before the record's stay
    expect_record_members(failed, demo::failed_record(), "/opt/case/plim");
    const Json warned = outcome_of(lines, "passes_with_warnings");
    EXPECT_EQ(warned["event"], "ok");
    expect_record_members(warned, demo::warned_pass_record(), std::string(demo::default_plim));
    // `passes` runs last and is held against an empty RunRecord, so a warning, seed, schedule or
    // timeline entry left over from the two cases before it would show up here.
    expect_record_members(outcome_of(lines, "passes"), RunRecord{},
                          std::string(demo::default_plim));
}

// The program's plim is a fallback. When it is not known, the suite's start and a case that names
// none say null, while fails_with_a_record still reports the path from its own record.
TEST(RecordReports, JsonSaysNullWhereThePlimIsNotKnown) {
    const Finished finished =
        run({"--format", "json"}, "passes,fails_with_a_record", {{"DEMO_PLIM_PATH", ""}});
    const auto lines = json_lines(finished.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front()["plim"].is_null()) << lines.front().dump();
    EXPECT_TRUE(outcome_of(lines, "passes")["plim"].is_null());
    EXPECT_EQ(outcome_of(lines, "fails_with_a_record")["plim"], "/opt/case/plim");
}

// --- junit -------------------------------------------------------------------------------

class JunitStructure : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here keeps the test's body from running, also for the tests of
    // InterruptedJunit, which inherit this set-up.
    void SetUp() override {
        if (std::string(HARNESS_TESTS_PYTHON3).empty())
            GTEST_SKIP() << "no python3 to judge the XML";
        // mkdtemp writes the directory's name over the six X in place, so it needs a mutable
        // buffer that ends in them. dir_ is set after the call, once the name is the real one.
        std::string pattern = ::testing::TempDir() + "junit_structure_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // rmdir removes an empty directory and nothing else, so the files must go first. A test that
    // writes another file name into dir_ needs an unlink for it here. Unlinking a file that was
    // not written fails, and that result is ignored.
    void TearDown() override {
        ::unlink((dir_ + "/report.xml").c_str());
        ::unlink((dir_ + "/interrupted.xml").c_str());
        ::rmdir(dir_.c_str());
    }

    // The checker's verdict on a document: its exit status, the content or the problems.
    Finished check(const std::string& document) const {
        // Each call uses the same file. Opening it truncates it, so nothing of a longer earlier
        // document is left behind when a test checks several in a row.
        const std::string path = dir_ + "/report.xml";
        // The stream is a temporary, destroyed at the end of this statement: the document is
        // flushed and the file closed before the checker starts to read it.
        std::ofstream(path, std::ios::binary) << document;
        return test_support::run_child({.program = HARNESS_TESTS_PYTHON3,
                                        .args = {JUNIT_STRUCTURE_PATH, path},
                                        .env = test_support::environment_with({})});
    }

    // The fixture is built anew for each test, so each has a directory of its own and tests that
    // run at the same time do not overwrite each other's report.xml.
    std::string dir_;
};

// Takes a warned pass, a failure and an ignored case through one run. The checker turns the XML
// into JSON, so the test compares values and leaves quoting and attribute order to the checker.
TEST_F(JunitStructure, ReportHasTheStructureCiServersReadAndTheRecordInIt) {
    const Finished finished =
        run({"--format", "junit"}, "passes_with_warnings,fails_with_a_record,ignored_case");
    EXPECT_EQ(finished.exit_code, 101);
    const Finished verdict = check(finished.out);
    // Has to pass before the parse below: the checker's stdout is read as JSON on exit status 0,
    // and otherwise its stderr says what is wrong.
    ASSERT_EQ(verdict.exit_code, 0) << verdict.err << "\n" << finished.out;
    const Json document = Json::parse(verdict.out);
    ASSERT_EQ(document["suites"].size(), 1u);
    const Json& suite = document["suites"][0];

    // The array is zero-filled and gethostname is told of one byte less, so the text keeps its
    // terminator even if a long name is cut off.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(suite["attributes"]["hostname"], host);
    EXPECT_TRUE(suite["attributes"].contains("timestamp"));  // its form is the checker's
    EXPECT_EQ(suite["properties"],
              (Json{{"torvik_version", torvik_version()}, {"plim", demo::default_plim}}));

    const Json& cases = suite["cases"];
    ASSERT_EQ(cases.size(), 3u);
    const Json& warned = cases[0];
    // XML attributes are text, so the counts are strings here. The failed case below shows that a
    // value a case lacks is left out and not written as empty: it has no delivered_by, and this
    // one has no seed or schedule.
    EXPECT_EQ(warned["properties"], (Json{{"plim", demo::default_plim},
                                          {"delivered_by", "stream"},
                                          {"stream_count", "1"},
                                          {"hook_count", "0"}}));
    EXPECT_TRUE(warned["system_out"].is_null());
    // The sign stands in a column of its own and the number is padded to seven characters after
    // it: 12650.0 fills them, 512.3 gets two spaces and 0.0 gets four.
    EXPECT_EQ(warned["system_err"],
              "timeline:\n"
              "    +    0.0 ms  listener  started pid 4242\n"
              "    +  512.3 ms  send  exited 0\n"
              "    +12650.0 ms  listener  killed by SIGKILL\n" +
                  pass_warnings + pass_exit_warning);

    const Json& failed = cases[1];
    // The path from the case's own record stands here in place of the suite's, so the two levels
    // of the document may name different plims.
    EXPECT_EQ(failed["properties"], (Json{{"plim", "/opt/case/plim"},
                                          {"stream_count", "0"},
                                          {"hook_count", "0"},
                                          {"seed", "18121093538032485797"},
                                          {"schedule", "hook-check before the listener's claim"}}));
    EXPECT_EQ(failed["failure"]["message"], spawn_message);
    // The command that replays it, where a CI server shows the failure.
    EXPECT_NE(failed["failure"]["text"].get<std::string>().find(
                  std::string("replay the failing run: ") + HARNESS_DEMO_PATH +
                  " --seed 18121093538032485797"),
              std::string::npos)
        << failed["failure"];
    // The record without its header and plim line; the characters XML cannot carry replaced.
    std::string expected_err = failed_record_text.substr(failed_record_text.find("seed: "));
    expected_err = std::regex_replace(expected_err, std::regex("[\x01\x1b]"), "\xEF\xBF\xBD");
    EXPECT_EQ(failed["system_err"], expected_err);

    // An ignored case did not run, so it has no properties, not even the plim that the suite
    // names, and no record. Its reason is the message of the skipped element.
    const Json& ignored = cases[2];
    EXPECT_EQ(ignored["properties"], Json::object());
    EXPECT_EQ(ignored["skipped"], (Json{{"message", "not today"}}));
    EXPECT_TRUE(ignored["system_err"].is_null());
}

TEST_F(JunitStructure, SkippedMeansTheSameInTheJunitAndThePrettyReport) {
    // One case ignored, one filtered out: both reports count both as skipped, and the JUnit
    // report lists the filtered-out one as a skipped testcase.
    const std::string cases = "passes,ignored_case,waits_in_a_step";
    // `waits` is part of the name waits_in_a_step, so that case is filtered out. The 2 skipped are
    // made up of it and ignored_case, 1 + 1.
    const Finished pretty = run({"--skip", "waits"}, cases);
    EXPECT_TRUE(pretty.out.ends_with("\nresult: 1 passed, 0 failed, 2 skipped\n")) << pretty.out;

    const Finished junit = run({"--skip", "waits", "--format", "junit"}, cases);
    const Finished verdict = check(junit.out);
    ASSERT_EQ(verdict.exit_code, 0) << verdict.err << "\n" << junit.out;
    const Json document = Json::parse(verdict.out);
    const Json& suite = document["suites"][0];
    // The total takes in the filtered-out case too: 1 passed + 1 ignored + 1 filtered out.
    EXPECT_EQ(suite["attributes"]["tests"], "3");
    EXPECT_EQ(suite["attributes"]["skipped"], "2");  // the checker matched it to the testcases
    // The root element repeats the totals, and with a single suite they must equal that suite's.
    EXPECT_EQ(document["attributes"]["skipped"], "2");
    ASSERT_EQ(suite["cases"].size(), 3u);
    EXPECT_EQ(suite["cases"][1]["attributes"]["name"], "ignored_case");
    EXPECT_EQ(suite["cases"][2]["attributes"]["name"], "waits_in_a_step");
}

// One way of asking for a junit document, with flags that say where the test has to look for it.
// When it goes to the file beside pretty, stdout holds text that is no XML, so on_stdout is false
// there.
struct InterruptedRow {
    const char* name;
    std::vector<std::string> args;  // "{file}": the output file's path
    bool on_stdout;                 // a JUnit document on stdout
    bool in_file;                   // and one in the output file
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the row's
// namespace. Without it a failure would print the struct as raw bytes.
void PrintTo(const InterruptedRow& row, std::ostream* out) { *out << row.name; }

// JunitStructure already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class InterruptedJunit : public JunitStructure,
                         public ::testing::WithParamInterface<InterruptedRow> {};

// Each report ends on its own output: stdout's, and the output file's beside it.
TEST_P(InterruptedJunit, EndsWithTheCasesSoFarAndTheRunningOneAsAnError) {
    const InterruptedRow& row = GetParam();
    const std::string file = dir_ + "/interrupted.xml";
    std::vector<std::string> args;
    // The rows are built before the temporary directory exists, so they carry a placeholder that
    // is filled in here: `junit:{file}` becomes `junit:` and the path. The braces are escaped
    // because a regular expression reads them as a repeat count.
    for (const std::string& arg : row.args)
        args.push_back(std::regex_replace(arg, std::regex("\\{file\\}"), file));
    // The failed case is reported; the interrupt comes while the next one waits in its step.
    test_support::ChildProcess process(demo_command(args, "fails_with_a_record,waits_in_a_step",
                                                    {{"DEMO_NOTICE_AFTER_MS", "20"}},
                                                    test_support::Input::pipe));
    // The notice, due after 20 ms, is the sign that waits_in_a_step has begun. A signal sent
    // sooner could arrive while the program starts or while the first case runs, and the counts
    // below would not hold. On a timeout the test stops before it sends one.
    ASSERT_TRUE(process.read_until(
        [&](const std::string&, const std::string& err) {
            return contains(err, "test waits_in_a_step has been running");
        },
        std::chrono::minutes(1)));
    ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
    // Its input stays open until it has ended: the case would end by itself on its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Polls for the end of the program for at most a minute, so that a signal without effect
    // cannot hang the test here.
    while (!process.has_exited() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Finished finished = process.finish();
    // SIGTERM is 15, so 143 is expected. An ordinary end would give 101 here because of the failed
    // case, so the code also shows that the signal ended the run.
    EXPECT_EQ(finished.exit_code, 128 + SIGTERM) << finished.err;

    std::vector<std::string> documents;
    if (row.on_stdout) documents.push_back(finished.out);
    // The file is read after the program has ended, when nothing more can be written to it. If it
    // cannot be opened, the string stays empty, which is no XML document.
    if (row.in_file) {
        std::ifstream in(file, std::ios::binary);
        documents.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
    }
    for (const std::string& written : documents) {
        const Finished verdict = check(written);
        ASSERT_EQ(verdict.exit_code, 0) << verdict.err << "\n" << written;
        const Json document = Json::parse(verdict.out);
        // The two tests are the finished failure and the case that was running. The latter counts
        // as an error and not as a failure, so each of the two totals is 1.
        EXPECT_EQ(document["attributes"]["tests"], "2");
        EXPECT_EQ(document["attributes"]["failures"], "1");
        EXPECT_EQ(document["attributes"]["errors"], "1");
        const Json& cases = document["suites"][0]["cases"];
        ASSERT_EQ(cases.size(), 2u);
        EXPECT_EQ(cases[0]["failure"]["message"], spawn_message);
        EXPECT_EQ(cases[1]["attributes"]["name"], "waits_in_a_step");
        EXPECT_TRUE(cases[1]["failure"].is_null());
        // Matched against the document as written and not against the checker's JSON, hence the
        // `&apos;` for each quote. The milliseconds vary and are left open, and `[^"]*` admits
        // further text up to the end of the attribute.
        const std::regex error(
            R"(<error type="interrupted" message="interrupted by SIGTERM during )"
            R"(the step &apos;send&apos; \(running for [0-9]+ ms\)[^"]*"/>)");
        EXPECT_TRUE(std::regex_search(written, error)) << written;
    }
}

// The last argument makes the row's name part of the test's name, so names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outputs, InterruptedJunit,
    ::testing::Values(InterruptedRow{"on_stdout", {"--format", "junit"}, true, false},
                      InterruptedRow{
                          "in_the_file_beside_pretty", {"--output", "junit:{file}"}, false, true},
                      InterruptedRow{"on_stdout_and_in_the_file",
                                     {"--format", "junit", "--output=junit:{file}"},
                                     true,
                                     true}),
    [](const ::testing::TestParamInfo<InterruptedRow>& info) { return info.param.name; });

// One document for the checker. `body` holds the complete text as the lambda in the test below
// builds it, and `problem` is a part of what the checker must say on stderr, left empty for a
// document that it must accept.
struct DocumentRow {
    std::string name;
    std::string body;  // inside <testsuites tests="1" ...><testsuite ...>
    std::string problem;
};

// The junit tests above rely on the checker's verdict, and one that accepted everything would let
// them all pass. The first row conforms, which shows that the shared frame is accepted; each
// further row then breaks one rule.
TEST_F(JunitStructure, CheckerRejectsWhatCiServersWouldMisread) {
    // Puts the body into one suite under one root. The suite's attributes are a parameter because
    // the checker compares the counts with the body: tests="2" around a single testcase must give
    // `tests=2 but 1 testcases`.
    const auto document = [](const std::string& suite_attributes, const std::string& body) {
        return "<?xml version=\"1.0\"?>\n<testsuites><testsuite name=\"s\" " + suite_attributes +
               ">" + body + "</testsuite></testsuites>\n";
    };
    // Agrees with a body of one testcase, so that a row about another rule does not break the
    // count as well.
    const std::string one = "tests=\"1\"";
    const DocumentRow rows[] = {
        {"conforms",
         document(one,
                  "<properties><property name=\"a\" value=\"b\"/></properties>"
                  "<testcase name=\"c\" time=\"0.5\"><properties/>"
                  "<failure message=\"m\">t</failure><system-out>o</system-out>"
                  "<system-err>e</system-err></testcase>"),
         ""},
        {"unknown attribute", document(one, "<testcase name=\"c\" colour=\"red\"/>"),
         "attribute colour not allowed"},
        {"required attribute", document(one, "<testcase classname=\"x\"/>"),
         "attribute name missing"},
        {"out of order", document(one, "<testcase name=\"c\"><system-out/><failure/></testcase>"),
         "failure not allowed here"},
        {"properties after the cases", document(one, "<testcase name=\"c\"/><properties/>"),
         "properties not allowed here"},
        {"two system-err",
         document(one, "<testcase name=\"c\"><system-err/><system-err/></testcase>"),
         "more than 1 system-err"},
        {"property without value",
         document(one,
                  "<testcase name=\"c\"><properties><property name=\"p\"/></properties>"
                  "</testcase>"),
         "attribute value missing"},
        {"text in a testcase", document(one, "<testcase name=\"c\">loose</testcase>"),
         "holds text"},
        {"count disagrees", document("tests=\"2\"", "<testcase name=\"c\"/>"),
         "tests=2 but 1 testcases"},
        {"skipped disagrees", document("tests=\"1\" skipped=\"1\"", "<testcase name=\"c\"/>"),
         "skipped=1 but 0 testcases"},
        {"zoned timestamp", document("tests=\"0\" timestamp=\"2024-05-01T10:00:00Z\"", ""),
         "timestamp='2024-05-01T10:00:00Z' is not of its form"},
    };
    for (const DocumentRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Finished verdict = check(row.body);
        EXPECT_EQ(verdict.exit_code, row.problem.empty() ? 0 : 1) << verdict.err;
        // The exit status would be 1 for any problem, so the text has to show that the row was
        // refused for its own reason.
        if (!row.problem.empty()) {
            EXPECT_TRUE(contains(verdict.err, row.problem)) << verdict.err;
        }
    }
}

// --- what the program says of itself -------------------------------------------------------

TEST(RecordReports, LongRunningNoticeNamesTheStepAndHowLongItHasRun) {
    // The open pipe keeps the case waiting in its step for as long as the test needs; the short
    // notice time keeps the test quick.
    test_support::ChildProcess process(demo_command(
        {}, "waits_in_a_step", {{"DEMO_NOTICE_AFTER_MS", "20"}}, test_support::Input::pipe));
    // The first number is the threshold set above and is therefore fixed; the second is measured
    // and may be any.
    const std::regex notice(
        "test waits_in_a_step has been running for over 20 ms, now in the "
        "step 'send' \\(running for [0-9]+ ms\\)\n");
    // EXPECT and not ASSERT: even without a notice the test goes on to close the input and collect
    // the program.
    EXPECT_TRUE(process.read_until(
        [&](const std::string&, const std::string& err) { return std::regex_search(err, notice); },
        std::chrono::minutes(1)));
    // The end of its input lets the case finish by itself, which is why the exit code below is 0
    // and not that of an interrupted run.
    process.close_input();
    const Finished finished = process.finish();
    EXPECT_EQ(finished.exit_code, 0) << finished.out;
    EXPECT_TRUE(std::regex_match(finished.err, notice)) << finished.err;  // once, and nothing else
}

struct AboutRow {
    std::vector<std::string> args;
    std::string plim;    // DEMO_PLIM_PATH
    std::string ending;  // how stdout ends
};

// Both options answer and exit 0 without running the case that DEMO_CASES names: for --version
// stdout must equal the row's text, which leaves no room for a report.
TEST(RecordReports, VersionAndHelpShowTheVersionAndThePlimUnderTest) {
    const std::string version = "torvik " + std::string(torvik_version()) + "\n";
    // An unknown argument after --version does not matter, and the line about the plim is left out
    // when there is no path to show. The help rows begin with the last words of the help text, so
    // the version must follow it after one empty line.
    const AboutRow rows[] = {
        {{"--version"}, "/opt/x/plim", version + "plim under test: /opt/x/plim\n"},
        {{"--version", "--bogus"}, "/opt/x/plim", version + "plim under test: /opt/x/plim\n"},
        {{"--version"}, "", version},
        {{"--help"},
         "/opt/x/plim",
         "SIGHUP or SIGQUIT\n\n" + version + "plim under test: /opt/x/plim\n"},
        {{"-h"}, "", "SIGHUP or SIGQUIT\n\n" + version},
    };
    for (const AboutRow& row : rows) {
        SCOPED_TRACE(row.args.front() + " " + row.plim);
        const Finished finished = run(row.args, "spawn_fails", {{"DEMO_PLIM_PATH", row.plim}});
        EXPECT_EQ(finished.exit_code, 0);
        EXPECT_TRUE(finished.out.ends_with(row.ending)) << finished.out;
        // The help text is long and is checked by its ending alone; the version output is short
        // enough to be compared whole.
        if (row.args.front() == "--version") {
            EXPECT_EQ(finished.out, row.ending);
        }
        EXPECT_EQ(finished.err, "");
    }
}

}  // namespace
}  // namespace torvik
