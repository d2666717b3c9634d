// The harness as a user meets it: harness_demo run as a child process, its exit status,
// its report on stdout and what it leaves on stderr.
#include "base/utf8.hpp"
#include "harness/tests/demo_cases.hpp"
#include "support/child_process.hpp"
#include "support/row_name.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

namespace torvik {
namespace {

using Json = nlohmann::json;
using test_support::ChildProcess;
using test_support::Finished;
using test_support::Input;

// What one child run is told. Tests take it from HarnessRun::env, which has already put DEMO_TRACE
// into more, and append further variables there.
struct DemoEnvironment {
    std::string cases;  // DEMO_CASES
    test_support::EnvPairs more;
};

// harness_demo with args, the test's environment less its DEMO_ variables, then environment's.
test_support::ChildCommand demo_child(const std::vector<std::string>& args,
                                      const DemoEnvironment& environment, Input in = Input::null) {
    // DEMO_CASES is set on every run, even to an empty list. Removing the DEMO_ variables that the
    // test itself inherited keeps a value left in a shell from changing what the child does.
    test_support::EnvPairs set = {{"DEMO_CASES", environment.cases}};
    set.insert(set.end(), environment.more.begin(), environment.more.end());
    return {.program = HARNESS_DEMO_PATH,
            .args = args,
            .env = test_support::environment_with(set, {"DEMO_"}),
            .in = in};
}

// The line feed put in front lets the first line match like any other. The line must also be
// ended: "a\nb" has the line "a" but not "b". The argument may itself span several lines, which
// then must follow one another directly.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Parses a report line by line. A line that is not JSON fails the test and is left out of the
// result, so callers assert the size before they index.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        EXPECT_TRUE(Json::accept(line)) << "not one JSON object: " << line;
        // Json::parse throws on bad input, which would end the test before the remaining lines are
        // looked at.
        if (Json::accept(line)) lines.push_back(Json::parse(line));
    }
    // std::getline gives the last line whether or not a line feed ends it, so the ending is
    // checked on the whole text.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return lines;
}

// As sets are compared, a missing key and a surplus one both fail, while their order in the object
// does not matter.
std::set<std::string> keys_of(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// What the report must show of a demo failure: the test raises the same one.
template <class Raise>
Failure raised_by(Raise raise) {
    // Raises in the test's own process. The demo calls the same inline function, so text, file,
    // line and column agree with the child's, and edits that move the function in demo_cases.hpp
    // need no change here.
    try {
        raise();
    } catch (const Failure& failure) {
        return failure;
    }
    // Reached only when raise returned normally; an exception of another type passes through to
    // GoogleTest.
    throw std::logic_error("no failure raised");
}

// Written as file:line:column, the form that the report prints after "at ".
std::string position_of(const Failure& failure) {
    return std::string(failure.where().file_name()) + ":" + std::to_string(failure.where().line()) +
           ":" + std::to_string(failure.where().column());
}

// Every run gets a trace file that each case entry appends to.
class HarnessRun : public ::testing::Test {
protected:
    // Builds the environment but starts nothing, so a test can add variables to the result before
    // it runs the child.
    DemoEnvironment env(std::string cases) const {
        return {std::move(cases), {{"DEMO_TRACE", trace_}}};
    }
    Finished run(const std::vector<std::string>& args, const std::string& cases) const {
        return test_support::run_child(demo_child(args, env(cases)));
    }
    // Counts the lines that note_entry wrote. If no case was entered the file does not exist, the
    // first getline fails and the count is 0.
    std::size_t entries() const {
        std::ifstream file(trace_);
        std::size_t count = 0;
        for (std::string line; std::getline(file, line);) ++count;
        return count;
    }

    // dir_ has to stay above trace_: members are initialised in the order of declaration, and
    // trace_ is built from dir_. GoogleTest makes a new fixture for each test, so counts do not
    // add up across tests.
    test_support::TempDir dir_{"harness-run"};
    std::string trace_ = (dir_ / "trace").string();
};

// Every row of a table below is a test of its own, named by the row.
struct RowName {
    // A template, so that one functor names the rows of every table; it asks of a row type only a
    // member called name.
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return test_support::row_name(info.param.name);
    }
};

// Joins the child-running helpers with a row as the test's parameter. Four suites below are
// aliases of the same HarnessRows<FlagRow>; GoogleTest tells them apart by the suite name written
// in the macros, so each alias needs its own name.
template <class Row>
class HarnessRows : public HarnessRun, public testing::WithParamInterface<Row> {};

// Arguments, and whether the row expects the thing its test looks for.
struct FlagRow {
    // Becomes part of the test's name, so it must be unique within its table.
    const char* name;
    std::vector<std::string> args;
    bool expected;
};

// One command line that must end without calling a case, with the status and the output it must
// give.
struct NoRunRow {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out_line;  // a whole line of stdout; "" for none expected
    std::string err_part;  // part of stderr; "" when stderr must be empty
};

using NoRun = HarnessRows<NoRunRow>;

// The closing line puts filtered-out and ignored cases together as skipped, so the single
// registered case counts as 1 whichever way it was kept from running.
constexpr const char* none_ran = "result: 0 passed, 0 failed, 1 skipped";

// Help, listing, usage errors and filters: the one case would fail if it ran.
TEST_P(NoRun, CallsNoEntry) {
    const NoRunRow& row = GetParam();
    // If spawn_fails did run, the status would be 101 and the trace would hold a line. It bears no
    // ignore flag, so --ignored alone leaves it out, and its name matches the filter "spawn", so
    // adding --skip gives no note.
    const Finished finished = run(row.args, "spawn_fails");
    EXPECT_EQ(finished.exit_code, row.exit_code) << finished.out << finished.err;
    // An empty out_line demands that stdout be empty altogether, which is stricter than not
    // looking for a line. Usage errors rely on this: they must write to stderr alone.
    if (row.out_line.empty())
        EXPECT_EQ(finished.out, "");
    else
        EXPECT_TRUE(has_line(finished.out, row.out_line)) << finished.out;
    // Only a part is compared, because the usage text may follow the error. Rows whose text stops
    // after "usage: " fix the error's wording and its place before the usage, not the usage
    // itself.
    if (row.err_part.empty())
        EXPECT_EQ(finished.err, "");
    else
        EXPECT_TRUE(contains(finished.err, row.err_part)) << finished.err;
    // Status and report could be right even if the entry had been called; the trace shows that it
    // was not.
    EXPECT_EQ(entries(), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, NoRun,
    testing::Values(
        NoRunRow{"list", {"--list"}, 0, "spawn_fails: test", ""},
        NoRunRow{"junit_list", {"--list", "--format", "junit"}, 2, "",
                 "error: --list has no junit form (a JUnit report is of runs): list with "
                 "--format json or pretty\n"},
        NoRunRow{"help", {"--help"}, 0, "usage: " HARNESS_DEMO_PATH " [OPTIONS] [FILTER...]", ""},
        NoRunRow{"help_before_a_bad_option", {"-h", "--bogus"}, 0,
                 "  --exact            a FILTER must equal the whole name", ""},
        NoRunRow{"filter_matching_nothing", {"nomatch", "nor\tthis"}, 0, none_ran,
                 "note: the filter matched no case (\"nomatch\", \"nor\\tthis\")\n"},
        NoRunRow{"skip", {"--skip", "spawn"}, 0, none_ran, ""},
        NoRunRow{"exact_with_a_part", {"--exact", "spawn"}, 0, none_ran,
                 "note: the filter matched no case (\"spawn\", --exact)\n"},
        NoRunRow{"filter_matching_a_skipped_case", {"spawn", "--skip", "fails"}, 0, none_ran, ""},
        NoRunRow{"ignored_only", {"--ignored"}, 0, none_ran, ""},
        NoRunRow{"unknown_option", {"--bogus"}, 2, "",
                 "error: unknown option \"--bogus\"\nusage: " HARNESS_DEMO_PATH},
        NoRunRow{"missing_value", {"--format"}, 2, "",
                 "error: option --format requires a value\nusage: "},
        NoRunRow{"invalid_colour", {"--color", "blue"}, 2, "",
                 "error: invalid value \"blue\" for --color"},
        NoRunRow{"zero_test_threads", {"--test-threads", "0"}, 2, "",
                 "error: invalid value \"0\" for --test-threads"},
        NoRunRow{"value_for_a_flag", {"--nocapture=1"}, 2, "",
                 "error: option --nocapture takes no value\nusage: "},
        // A program that hands the harness no exploration cannot explore.
        NoRunRow{"explore_without_an_exploration", {"--explore", "3"}, 2, "",
                 "error: option --explore: this program has no exploration\n"}),
    RowName{});
// clang-format on

TEST_F(HarnessRun, JsonListingHasAnObjectPerCaseKeyedByTheFieldNames) {
    const Finished finished = run({"--list", "--format", "json"}, "passes,ignored_case");
    // Assertions, not expectations, here and for the size below: without two parsed lines,
    // lines[0] and lines[1] would be out of range.
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 2u) << finished.out;
    // All twelve keys must be in each object, also where the value is null or false, so a reader
    // of the listing need not test for absence.
    const std::set<std::string> fields = {
        "name",   "source_path",    "start_line",       "start_col",    "end_line",   "end_col",
        "ignore", "ignore_message", "expected_outcome", "compile_only", "build_only", "kind"};
    for (const Json& line : lines) EXPECT_EQ(keys_of(line), fields) << line.dump();
    // The position is the made-up one from demo_case: column 5 plus the 6 letters of "passes"
    // gives the end column 11.
    EXPECT_EQ(lines[0], Json::parse(R"({"name":"passes","source_path":"harness/tests/demo_main.cpp",
        "start_line":7,"start_col":5,"end_line":7,"end_col":11,"ignore":false,
        "ignore_message":null,"expected_outcome":"must_complete","compile_only":false,
        "build_only":false,"kind":"unit_test"})"));
    EXPECT_EQ(lines[1]["ignore"], true);
    EXPECT_EQ(lines[1]["ignore_message"], "not today");
    EXPECT_EQ(entries(), 0u);
}

// Where the failure section says the failure was raised.
enum class Raised { nowhere, at_case_entry, in_spawn_step };

// One demo case with everything a plain run must show of it: the exit status, its line, its
// failure section if there is one, and the closing counts.
struct OutcomeRow {
    const char* name;  // of the demo case
    int exit_code;
    std::string case_line;  // the case's line in the report
    std::string message;    // "" for none
    Raised raised;
    std::string closing_line;
};

using Outcome = HarnessRows<OutcomeRow>;

TEST_P(Outcome, JudgesWhatLeavesTheEntry) {
    const OutcomeRow& row = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer ends the whole process, with status 1, when a thread calls pthread_exit.
    if (row.name == std::string_view("exits_its_thread"))
        GTEST_SKIP() << "not under AddressSanitizer";
#endif
    // The position of demo_case's registrations. It is expected when what ended the case carries
    // no position of its own: a foreign exception, an ended thread, or a completion where a
    // failure was due.
    std::string position = "at harness/tests/demo_main.cpp:7:5";
    // A Failure knows where it was raised, so the report must point there and not at the case's
    // registration.
    if (row.raised == Raised::in_spawn_step) {
        const Failure spawn = raised_by(demo::raise_spawn_failure);
        // Ties the text in the table to the failure really raised; if the two drift apart, the
        // test stops here and does not blame the report.
        ASSERT_EQ(spawn.message(), row.message);
        position = "at " + position_of(spawn);
    }
    const Finished finished = run({}, row.name);
    EXPECT_EQ(finished.exit_code, row.exit_code) << finished.out;
    EXPECT_EQ(finished.err, "");  // no crash, no notice, nothing of the case's
    // The line feed in front ties the match to the start of a line; its end is left open.
    EXPECT_TRUE(contains(finished.out, "\n" + row.case_line)) << finished.out;
    if (row.raised != Raised::nowhere) {
        EXPECT_TRUE(has_line(finished.out, "---- " + std::string(row.name) + " ----"))
            << finished.out;
        // Position and message are sought as one text, so the message must come directly under its
        // position.
        EXPECT_TRUE(has_line(finished.out, position + "\n" + row.message)) << finished.out;
    }
    // The counts must be the very last line, with an empty line before them.
    EXPECT_TRUE(finished.out.ends_with("\n\n" + row.closing_line + "\n")) << finished.out;
}

// The rows cover the ways a case can end: a return, a Failure, exceptions of two other sorts, an
// ended thread, and both results of a case that must fail. For the last two the verdict is turned
// round, so failing gives status 0 and completing gives 101. An ignored case leaves the status at
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Outcome,
    testing::Values(
        OutcomeRow{"passes", 0, "test passes ... ok", "", Raised::nowhere,
                   "result: 1 passed, 0 failed, 0 skipped"},
        OutcomeRow{
            "spawn_fails", 101, "test spawn_fails ... FAILED",
            "spawn failed: OsError { kind: NotFound, code: 2, message: \"No such file or directory\" }",
            Raised::in_spawn_step, "result: 0 passed, 1 failed, 0 skipped"},
        OutcomeRow{"throws_runtime_error", 101, "test throws_runtime_error ... FAILED",
                   "uncaught exception: boom from the case", Raised::at_case_entry,
                   "result: 0 passed, 1 failed, 0 skipped"},
        OutcomeRow{"throws_int", 101, "test throws_int ... FAILED",
                   "uncaught exception of a type not derived from std::exception",
                   Raised::at_case_entry, "result: 0 passed, 1 failed, 0 skipped"},
        OutcomeRow{"exits_its_thread", 101, "test exits_its_thread ... FAILED",
                   "the case's thread was ended from within", Raised::at_case_entry,
                   "result: 0 passed, 1 failed, 0 skipped"},
        OutcomeRow{"must_fail_and_fails", 0, "test must_fail_and_fails ... ok", "", Raised::nowhere,
                   "result: 1 passed, 0 failed, 0 skipped"},
        OutcomeRow{"must_fail_but_completes", 101, "test must_fail_but_completes ... FAILED",
                   "the case completed, but it must fail", Raised::at_case_entry,
                   "result: 0 passed, 1 failed, 0 skipped"},
        OutcomeRow{"ignored_case", 0, "test ignored_case ... ignored, not today", "",
                   Raised::nowhere, "result: 0 passed, 0 failed, 1 skipped"}),
    RowName{});

TEST_F(HarnessRun, TerseReportHasACharacterPerCaseAndTheSameEnd) {
    const Finished finished = run({"-q"}, "passes,spawn_fails,ignored_case");
    EXPECT_EQ(finished.exit_code, 101);
    // One character per case in the order of DEMO_CASES: a dot for the pass, F for the failure, i
    // for the ignored case.
    EXPECT_TRUE(finished.out.starts_with(".Fi\n")) << finished.out;
    EXPECT_TRUE(contains(finished.out, "\n---- spawn_fails ----\nat ")) << finished.out;
    EXPECT_TRUE(finished.out.ends_with("\n\nresult: 1 passed, 1 failed, 1 skipped\n"))
        << finished.out;
}

TEST_F(HarnessRun, JsonReportIsOneValidObjectPerLine) {
    const Failure spawn = raised_by(demo::raise_spawn_failure);
    const Failure junk = raised_by(demo::raise_junk_failure);
    // Of the five cases, --skip removes throws_int. The remaining four give nine lines: two for
    // the suite, two for each of the three that run, and one for the ignored case.
    const Finished finished =
        run({"--format=json", "--skip", "throws"},
            "passes,prints_junk_then_fails,ignored_case,spawn_fails,throws_int");
    EXPECT_EQ(finished.exit_code, 101);
    EXPECT_EQ(finished.err, "");
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 9u) << finished.out;

    // Reduces a line to its type, event and name. Suite lines have no name, so value() supplies an
    // empty one, which is why their expected texts end in a space.
    const auto event = [](const Json& line) {
        return line["type"].get<std::string>() + " " + line["event"].get<std::string>() + " " +
               line.value("name", "");
    };
    const std::vector<std::string> expected = {
        "suite started ",
        "test started passes",
        "test ok passes",
        "test started prints_junk_then_fails",
        "test failed prints_junk_then_fails",
        "test ignored ignored_case",
        "test started spawn_fails",
        "test failed spawn_fails",
        "suite failed ",
    };
    // Both lists have nine entries, which the assertion above made sure of for lines.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(event(lines[i]), expected[i]);

    using Keys = std::set<std::string>;
    // These keys are expected although none of the cases run here fills its record, so a reader
    // finds the same keys whether or not a case had anything to record.
    const Keys record_keys = {"delivered_by", "stream_count",  "hook_count", "timeline",
                              "warnings",     "error_outputs", "plim"};
    Keys failed_keys = {"type", "event", "name",   "exec_time", "message",
                        "file", "line",  "column", "stdout"};
    failed_keys.insert(record_keys.begin(), record_keys.end());
    // No "stdout" key here: without --show-output a passing case's output is left out of the
    // report.
    Keys ok_keys = {"type", "event", "name", "exec_time"};
    ok_keys.insert(record_keys.begin(), record_keys.end());
    EXPECT_EQ(keys_of(lines[0]),
              (Keys{"type", "event", "test_count", "started_at", "plim", "version"}));
    // Counts passes, the two failing cases and the ignored one; the filtered-out throws_int
    // appears only in the closing line.
    EXPECT_EQ(lines[0]["test_count"], 4);
    EXPECT_EQ(keys_of(lines[1]), (Keys{"type", "event", "name"}));
    EXPECT_EQ(keys_of(lines[2]), ok_keys);
    EXPECT_TRUE(lines[2]["exec_time"].is_number());
    EXPECT_EQ(keys_of(lines[4]), failed_keys);
    EXPECT_EQ(keys_of(lines[5]), (Keys{"type", "event", "name"}));
    EXPECT_EQ(keys_of(lines[7]), failed_keys);
    // The duration differs from run to run, so the actual value is put into the expected object
    // and every other field is compared literally. 1 passed, 2 failed and 1 ignored make up the 4
    // announced at the start.
    EXPECT_EQ(lines[8], Json::parse(R"({"type":"suite","event":"failed","passed":1,"failed":2,
        "ignored":1,"filtered_out":1,"exec_time":)" +
                                    lines[8]["exec_time"].dump() + "}"));

    // Captured and raised bytes that are not UTF-8 come out replaced, not dropped.
    EXPECT_EQ(lines[4]["message"], decode_utf8_lossy(junk.message()));
    EXPECT_EQ(lines[4]["stdout"], decode_utf8_lossy(demo::junk_bytes));
    EXPECT_EQ(lines[7]["message"], spawn.message());
    EXPECT_EQ(lines[7]["file"], spawn.where().file_name());
    EXPECT_EQ(lines[7]["line"], spawn.where().line());
    EXPECT_EQ(lines[7]["column"], spawn.where().column());
    // A failed case that printed nothing still has the key, with an empty text.
    EXPECT_EQ(lines[7]["stdout"], "");
}

// Python's XML parser judges the document; its own UTF-8 decoding and a regular expression
// of XML 1.0's characters say what the texts must read after parsing.
constexpr const char* junit_check = R"(
import re, sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
junk = open(sys.argv[2], 'rb').read().decode('utf-8', 'replace')
clean = lambda t: re.sub('[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]', '\ufffd', t)
assert root.tag == 'testsuites', root.tag
suite = root.find('testsuite')
assert suite.get('tests') == '3' and suite.get('failures') == '1' and suite.get('skipped') == '1'
cases = {case.get('name'): case for case in suite.findall('testcase')}
assert sorted(cases) == ['ignored_case', 'passes', 'prints_junk_then_fails'], sorted(cases)
failure = cases['prints_junk_then_fails'].find('failure')
assert failure.get('message') == clean('junk: ' + junk), repr(failure.get('message'))
assert failure.text.startswith('at ') and failure.text.endswith('\n' + clean('junk: ' + junk)), repr(failure.text)
out = cases['prints_junk_then_fails'].find('system-out').text
assert out == clean(junk), repr(out)
assert cases['ignored_case'].find('skipped').get('message') == 'not today'
assert cases['passes'].find('failure') is None and cases['passes'].find('system-out') is None
print('well-formed')
)";

TEST_F(HarnessRun, JunitReportIsWellFormedXmlWhateverTheCasePrinted) {
    // The path comes from the build and may be empty; the test is then skipped, since nothing else
    // here judges XML.
    const std::string python = HARNESS_TESTS_PYTHON3;
    if (python.empty()) GTEST_SKIP() << "no python3 to judge the XML";
    const Finished finished =
        run({"--format", "junit"}, "passes,prints_junk_then_fails,ignored_case");
    EXPECT_EQ(finished.exit_code, 101);
    // Checked as text because XML allows the declaration only at the very start; a stray byte
    // printed before it would break the document.
    ASSERT_TRUE(finished.out.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
    const std::string report = (dir_ / "report.xml").string();
    const std::string junk = (dir_ / "junk").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before Python opens it. The same goes for the next line, whose raw bytes Python decodes
    // by itself, so the expected text does not depend on the harness's own decoder.
    std::ofstream(report, std::ios::binary) << finished.out;
    std::ofstream(junk, std::ios::binary) << demo::junk_bytes;

    const Finished verdict = test_support::run_child({.program = python,
                                                      .args = {"-c", junit_check, report, junk},
                                                      .env = test_support::environment_with({})});
    // A failed assertion in the script ends Python with a non-zero status, and its stderr shows
    // the offending text.
    EXPECT_EQ(verdict.exit_code, 0) << verdict.err << "\n" << finished.out;
    // Printed only after the last assertion, so the exact output shows that the script got to its
    // end.
    EXPECT_EQ(verdict.out, "well-formed\n");
}

using Capture = HarnessRows<FlagRow>;

// expected: the output is captured.
TEST_P(Capture, CapturedOutputGoesIntoTheFailedCasesReportNotToTheTerminal) {
    const FlagRow& row = GetParam();
    // Two routes for each stream, as prints_then_fails uses them: stdio and a child for stdout,
    // iostream and a raw write for stderr.
    const std::string printed_out[] = {"stdio-out-without-line-end", "child-out\n"};
    const std::string printed_err[] = {"iostream-err\n", "raw-fd-2\n"};
    DemoEnvironment environment = env("prints_then_fails");
    // Makes the demo's main print once more after the run, which shows whether descriptor 1 was
    // given back.
    environment.more.emplace_back("DEMO_AFTER_RUN", "main-after-run");
    const Finished finished = test_support::run_child(demo_child(row.args, environment));
    EXPECT_EQ(finished.exit_code, 101);
    // 1 and 2 are the terminal's again once the case is over.
    EXPECT_TRUE(finished.out.ends_with("\nresult: 0 passed, 1 failed, 0 skipped\nmain-after-run\n"))
        << finished.out;
    const auto section = finished.out.find("---- prints_then_fails output ----\n");
    if (row.expected) {
        ASSERT_NE(section, std::string::npos) << finished.out;
        // Starts at the section's heading, so text that leaked into the report before it does not
        // count as captured.
        const std::string shown = finished.out.substr(section);
        for (const auto& text : printed_out) EXPECT_TRUE(contains(shown, text)) << shown;
        for (const auto& text : printed_err) EXPECT_TRUE(contains(shown, text)) << shown;
        // Both stderr texts were found in the section, and none of them may have reached the real
        // stderr as well.
        EXPECT_EQ(finished.err, "");
    } else {
        // Without a capture there is nothing to repeat, so the section must be missing, and each
        // text must be on the stream it was written to.
        EXPECT_EQ(section, std::string::npos) << finished.out;
        for (const auto& text : printed_out) EXPECT_TRUE(contains(finished.out, text));
        for (const auto& text : printed_err) EXPECT_TRUE(contains(finished.err, text));
        // The case's stdio was flushed before the harness wrote its line.
        EXPECT_LT(finished.out.find("stdio-out-without-line-end"),
                  finished.out.find("test prints_then_fails ... FAILED"));
    }
    // The failure's message belongs to the report and not to the captured output, so it is there
    // in every mode.
    EXPECT_TRUE(has_line(finished.out, "printed then failed")) << finished.out;
}

// The first row passes no option and so fixes capturing as the default; the other two show that
// both spellings turn it off.
INSTANTIATE_TEST_SUITE_P(Modes, Capture,
                         testing::Values(FlagRow{"captured", {}, true},
                                         FlagRow{"nocapture", {"--nocapture"}, false},
                                         FlagRow{"no_capture", {"--no-capture"}, false}),
                         RowName{});

TEST_F(HarnessRun, CaseThreadBearsTheFirst15BytesOfTheName) {
    // A passing case's output is in the JSON report only with --show-output, and the case tells
    // its thread's name by printing it.
    const Finished finished = run({"--format", "json", "--show-output"}, "reports_its_thread_name");
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    const auto lines = json_lines(finished.out);
    // The start of the suite, the start of the case, its result and the end of the suite; the
    // result is therefore lines[2].
    ASSERT_EQ(lines.size(), 4u) << finished.out;
    EXPECT_EQ(lines[2]["event"], "ok");
    EXPECT_EQ(lines[2]["name"], "reports_its_thread_name");  // reports use the whole name
    // Linux limits a thread's name to 16 bytes with the terminator. "reports_its_thr" is 15 bytes
    // long, so the harness has to cut the name, as a longer one would be refused.
    EXPECT_EQ(lines[2]["stdout"], "reports_its_thr\n");
}

using ShowOutput = HarnessRows<FlagRow>;

// expected: what the passing case printed is shown.
TEST_P(ShowOutput, ShowsWhatAPassingCasePrintedOnlyWhenAsked) {
    const FlagRow& row = GetParam();
    const Finished finished = run(row.args, "reports_its_thread_name");
    EXPECT_EQ(finished.exit_code, 0);
    // The report itself writes the whole name, so the cut name followed by a line feed can only be
    // what the case printed.
    EXPECT_EQ(contains(finished.out, "reports_its_thr\n"), row.expected) << finished.out;
    EXPECT_EQ(finished.err, "");
}

INSTANTIATE_TEST_SUITE_P(Options, ShowOutput,
                         testing::Values(FlagRow{"by_default_not", {}, false},
                                         FlagRow{"show_output", {"--show-output"}, true},
                                         FlagRow{"json_not", {"--format", "json"}, false}),
                         RowName{});

using Colour = HarnessRows<FlagRow>;

// expected: the report is painted.
TEST_P(Colour, OnlyWhenAskedOrOnATerminal) {
    const FlagRow& row = GetParam();
    const Finished finished = run(row.args, "passes");
    EXPECT_EQ(finished.exit_code, 0);
    // ESC and a bracket open each colour sequence. The child's stdout is a pipe, so automatic must
    // leave the report plain.
    EXPECT_EQ(contains(finished.out, "\x1b["), row.expected) << finished.out;
    // Compared as a whole line in every row, so the closing line has to stay free of colour
    // sequences even with --color always.
    EXPECT_TRUE(has_line(finished.out, "result: 1 passed, 0 failed, 0 skipped"));
}

INSTANTIATE_TEST_SUITE_P(Options, Colour,
                         testing::Values(FlagRow{"auto_on_a_pipe_by_default", {}, false},
                                         FlagRow{"always", {"--color", "always"}, true},
                                         FlagRow{"always_terse", {"--color=always", "-q"}, true},
                                         FlagRow{"never", {"--color", "never"}, false},
                                         FlagRow{"auto_on_a_pipe", {"--color", "auto"}, false}),
                         RowName{});

TEST_F(HarnessRun, LongRunningCaseGetsOneNoticeAndIsNotInterrupted) {
    // The case runs until the test closes its stdin, which it does once the notice is out.
    DemoEnvironment environment = env("waits_for_stdin");
    // Short enough to keep the test quick; the notice repeats the value, so the text expected
    // below must change with it.
    environment.more.emplace_back("DEMO_NOTICE_AFTER_MS", "20");
    // Needs a pipe for stdin: with the null device the case would see the end of its input at once
    // and finish before the notice was due.
    ChildProcess process(demo_child({}, environment, Input::pipe));
    const std::string notice = "test waits_for_stdin has been running for over 20 ms\n";
    // The minute is a limit for a notice that does not come, not a waiting time; the condition is
    // met as soon as the notice is in stderr.
    EXPECT_TRUE(process.read_until(
        [&](const std::string&, const std::string& err) { return contains(err, notice); },
        std::chrono::minutes(1)));
    // Must come after the notice was read, because this is what lets the case finish.
    process.close_input();
    const Finished finished = process.finish();
    EXPECT_EQ(finished.exit_code, 0) << finished.out;
    // Comparing the whole of stderr shows that the notice came once and that nothing else was
    // written.
    EXPECT_EQ(finished.err, notice);
    EXPECT_TRUE(contains(finished.out, "\ntest waits_for_stdin ... ok")) << finished.out;
    EXPECT_FALSE(contains(finished.out, "has been running"));
}

// The status tells how the value was read: 0 for off, 101 for on, and 2 for a value that is
// refused.
struct StrictRow {
    const char* name;
    std::string value;  // of TORVIK_STRICT
    int exit_code;      // for a pass with warnings
};

using StrictEnvironment = HarnessRows<StrictRow>;

TEST_P(StrictEnvironment, FailsAPassWithWarningsOnlyWhenOn) {
    const StrictRow& row = GetParam();
    DemoEnvironment environment = env("passes_with_warnings");
    // The variable alone has to decide, so the child gets no --strict option.
    environment.more.emplace_back("TORVIK_STRICT", row.value);
    const Finished finished = test_support::run_child(demo_child({}, environment));
    EXPECT_EQ(finished.exit_code, row.exit_code) << finished.out << finished.err;
    if (row.exit_code == 2) {
        // The refused value is quoted back, and the whole of stderr is compared, so no usage text
        // may follow this error.
        EXPECT_EQ(finished.err, "error: TORVIK_STRICT=\"" + row.value +
                                    "\" is neither on (1, true, yes, on) nor off (0, false, no, "
                                    "off, empty)\n");
        EXPECT_EQ(finished.out, "");
        // A bad value has to be found before any case is entered, not when the first warning is
        // judged.
        EXPECT_EQ(entries(), 0u);
    } else {
        // The warnings belong to the report on stdout; strict or not, they must not show up here.
        EXPECT_EQ(finished.err, "");
    }
}

// Some words are in mixed or upper case, to show that case does not matter. An empty value counts
// as off, and the number 2 is refused, not taken as on for being non-zero.
INSTANTIATE_TEST_SUITE_P(Values, StrictEnvironment,
                         testing::Values(StrictRow{"zero", "0", 0}, StrictRow{"false", "false", 0},
                                         StrictRow{"no", "No", 0}, StrictRow{"off", "OFF", 0},
                                         StrictRow{"empty", "", 0}, StrictRow{"one", "1", 101},
                                         StrictRow{"true", "True", 101},
                                         StrictRow{"yes", "yes", 101}, StrictRow{"on", "on", 101},
                                         StrictRow{"other_word", "maybe", 2},
                                         StrictRow{"other_number", "2", 2}),
                         RowName{});

// The demo case to run and what --strict must make of its warnings.
struct WarningKindRow {
    const char* name;
    const char* cases;
    int exit_code;        // under --strict
    std::string message;  // the strict failure's, empty for a pass
};

using StrictWarningKinds = HarnessRows<WarningKindRow>;

// The machine's warning (an overrun wait) is shown, pass or fail, and fails no pass under
// --strict; a warning of the run's beside it still does, and the failure names that one alone.
TEST_P(StrictWarningKinds, FailOnlyForTheRunsWarnings) {
    const WarningKindRow& row = GetParam();
    // Strictness comes from the option here; StrictEnvironment covers the variable.
    const Finished finished = test_support::run_child(demo_child({"--strict"}, env(row.cases)));
    EXPECT_EQ(finished.exit_code, row.exit_code) << finished.out << finished.err;
    // Looked for before the rows part ways, because the machine's warning must be shown in the
    // pass and in the failure alike.
    EXPECT_TRUE(contains(finished.out, "warning: " + std::string(demo::overload_warning) + "\n"))
        << finished.out;
    if (row.message.empty()) {
        EXPECT_TRUE(contains(finished.out, "\nresult: 1 passed, 0 failed, 0 skipped\n"))
            << finished.out;
        // A pass has no failure message to look for.
        return;
    }
    // The second row's record holds two warnings, but the message says 1 and lists only the run's;
    // the machine's is neither counted nor named.
    EXPECT_TRUE(contains(finished.out, "\n" + row.message + "\n")) << finished.out;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StrictWarningKinds,
    testing::Values(WarningKindRow{"machine_only", "passes_overloaded", 0, ""},
                    WarningKindRow{
                        "machine_and_run", "passes_overloaded_and_warned", 101,
                        "the run passed with 1 warning, and --strict (or TORVIK_STRICT) makes a "
                        "warning fail:\n  warning: the listener did not exit after the stop and "
                        "was killed"}),
    RowName{});

using ProcessSetup = HarnessRows<FlagRow>;

// Started with stdin closed and SIGPIPE at its default; the case checks 0, 1, 2 are open,
// SIGPIPE is ignored and no descriptor beyond 2 is inheritable. expected: output is captured.
TEST_P(ProcessSetup, PreparesTheProcessBeforeAnyCase) {
    // With stdin closed, descriptor 0 is free at the start, and the next file opened would get
    // that number. The harness therefore has to fill it before it opens anything it means to keep.
    const Finished finished = test_support::run_child(
        demo_child(GetParam().args, env("checks_process_setup"), Input::closed));
    // The judging is done inside the child by checks_process_setup; when it fails, its message in
    // stdout lists every problem found.
    EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
}

// Run with and without a capture, because a capture may hold descriptors of its own while the case
// runs, and those must not be inheritable either.
INSTANTIATE_TEST_SUITE_P(Modes, ProcessSetup,
                         testing::Values(FlagRow{"captured", {}, true},
                                         FlagRow{"nocapture", {"--nocapture"}, false}),
                         RowName{});

}  // namespace
}  // namespace torvik
