// The harness as a user meets it: harness_demo run as a child process, its exit status,
// its report on stdout and what it leaves on stderr.
#include "harness/tests/demo_cases.hpp"
#include "harness/tests/demo_process.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace torvik {
namespace {

using demo::Finished;
using Json = nlohmann::json;

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        EXPECT_TRUE(Json::accept(line)) << "not one JSON object: " << line;
        if (Json::accept(line)) lines.push_back(Json::parse(line));
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return lines;
}

std::set<std::string> keys_of(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// What the report must show of a demo failure: the test raises the same one.
template <class Raise>
Failure raised_by(Raise raise) {
    try {
        raise();
    } catch (const Failure& failure) {
        return failure;
    }
    throw std::logic_error("no failure raised");
}

std::string position_of(const Failure& failure) {
    return std::string(failure.where().file_name()) + ":" + std::to_string(failure.where().line()) +
           ":" + std::to_string(failure.where().column());
}

// Every run gets a trace file that each case entry appends to.
class HarnessRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "harness_run_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        trace_ = dir_ + "/trace";
    }
    void TearDown() override {
        ::unlink(trace_.c_str());
        ::unlink((dir_ + "/report.xml").c_str());
        ::unlink((dir_ + "/junk").c_str());
        ::rmdir(dir_.c_str());
    }

    demo::Environment env(std::string cases) const {
        return {std::move(cases), {{"DEMO_TRACE", trace_}}};
    }
    Finished run(const std::vector<std::string>& args, const std::string& cases) const {
        return demo::run_demo(args, env(cases));
    }
    std::size_t entries() const {
        std::ifstream file(trace_);
        std::size_t count = 0;
        for (std::string line; std::getline(file, line);) ++count;
        return count;
    }

    std::string dir_;
    std::string trace_;
};

struct NoRunRow {
    std::vector<std::string> args;
    int exit_code;
    std::string out_line;  // a whole line of stdout; "" for none expected
    std::string err_part;  // part of stderr; "" when stderr must be empty
};

TEST_F(HarnessRun, HelpListingUsageErrorsAndFiltersCallNoEntry) {
    // The one case would fail if it ran.
    const NoRunRow rows[] = {
        {{"--list"}, 0, "spawn_fails: test", ""},
        {{"--help"}, 0, "usage: " HARNESS_DEMO_PATH " [OPTIONS] [FILTER...]", ""},
        {{"-h", "--bogus"}, 0, "  --exact            a FILTER must equal the whole name", ""},
        {{"nomatch"}, 0, "result: 0 passed, 0 failed, 0 skipped, 1 filtered out", ""},
        {{"--skip", "spawn"}, 0, "result: 0 passed, 0 failed, 0 skipped, 1 filtered out", ""},
        {{"--exact", "spawn"}, 0, "result: 0 passed, 0 failed, 0 skipped, 1 filtered out", ""},
        {{"--ignored"}, 0, "result: 0 passed, 0 failed, 0 skipped, 1 filtered out", ""},
        {{"--bogus"}, 2, "", "error: unknown option \"--bogus\"\nusage: " HARNESS_DEMO_PATH},
        {{"--format"}, 2, "", "error: option --format requires a value\nusage: "},
        {{"--color", "blue"}, 2, "", "error: invalid value \"blue\" for --color"},
        {{"--test-threads", "0"}, 2, "", "error: invalid value \"0\" for --test-threads"},
        {{"--nocapture=1"}, 2, "", "error: option --nocapture takes no value\nusage: "},
    };
    for (const NoRunRow& row : rows) {
        const Finished finished = run(row.args, "spawn_fails");
        SCOPED_TRACE(row.args.front());
        EXPECT_EQ(finished.exit_code, row.exit_code) << finished.out << finished.err;
        if (row.out_line.empty())
            EXPECT_EQ(finished.out, "");
        else
            EXPECT_TRUE(has_line(finished.out, row.out_line)) << finished.out;
        if (row.err_part.empty())
            EXPECT_EQ(finished.err, "");
        else
            EXPECT_TRUE(contains(finished.err, row.err_part)) << finished.err;
        EXPECT_EQ(entries(), 0u);
    }
}

TEST_F(HarnessRun, JsonListingHasAnObjectPerCaseKeyedByTheFieldNames) {
    const Finished finished = run({"--list", "--format", "json"}, "passes,ignored_case");
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 2u) << finished.out;
    const std::set<std::string> fields = {
        "name",   "source_path",    "start_line",       "start_col",    "end_line",
        "end_col", "ignore",        "ignore_message",   "expected_outcome",
        "compile_only", "build_only", "kind"};
    for (const Json& line : lines) EXPECT_EQ(keys_of(line), fields) << line.dump();
    EXPECT_EQ(lines[0], Json::parse(R"({"name":"passes","source_path":"harness/tests/demo_main.cpp",
        "start_line":7,"start_col":5,"end_line":7,"end_col":11,"ignore":false,
        "ignore_message":null,"expected_outcome":"must_complete","compile_only":false,
        "build_only":false,"kind":"unit_test"})"));
    EXPECT_EQ(lines[1]["ignore"], true);
    EXPECT_EQ(lines[1]["ignore_message"], "not today");
    EXPECT_EQ(entries(), 0u);
}

struct OutcomeRow {
    std::string case_name;
    int exit_code;
    std::string case_line;     // the case's line in the report
    std::string message;       // "" for none
    std::string position;      // the failure section's "at" line; "" for none
    std::string closing_line;
};

TEST_F(HarnessRun, JudgesWhatLeavesTheEntry) {
    const Failure spawn = raised_by(demo::raise_spawn_failure);
    const std::string case_position = "at harness/tests/demo_main.cpp:7:5";
    const OutcomeRow rows[] = {
        {"passes", 0, "test passes ... ok", "", "", "result: 1 passed, 0 failed, 0 skipped"},
        {"spawn_fails", 101, "test spawn_fails ... FAILED",
         "spawn failed: OsError { kind: NotFound, code: 2, message: \"No such file or directory\" }",
         "at " + position_of(spawn), "result: 0 passed, 1 failed, 0 skipped"},
        {"throws_runtime_error", 101, "test throws_runtime_error ... FAILED",
         "uncaught exception: boom from the case", case_position,
         "result: 0 passed, 1 failed, 0 skipped"},
        {"throws_int", 101, "test throws_int ... FAILED",
         "uncaught exception of a type not derived from std::exception", case_position,
         "result: 0 passed, 1 failed, 0 skipped"},
        {"exits_its_thread", 101, "test exits_its_thread ... FAILED",
         "the case's thread was ended from within", case_position,
         "result: 0 passed, 1 failed, 0 skipped"},
        {"must_fail_and_fails", 0, "test must_fail_and_fails ... ok", "", "",
         "result: 1 passed, 0 failed, 0 skipped"},
        {"must_fail_but_completes", 101, "test must_fail_but_completes ... FAILED",
         "the case completed, but it must fail", case_position,
         "result: 0 passed, 1 failed, 0 skipped"},
        {"ignored_case", 0, "test ignored_case ... ignored, not today", "", "",
         "result: 0 passed, 0 failed, 1 skipped"},
    };
    ASSERT_EQ(spawn.message(), rows[1].message);
    for (const OutcomeRow& row : rows) {
        SCOPED_TRACE(row.case_name);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer ends the whole process, with status 1, when a thread calls pthread_exit.
        if (row.case_name == "exits_its_thread") continue;
#endif
        const Finished finished = run({}, row.case_name);
        EXPECT_EQ(finished.exit_code, row.exit_code) << finished.out;
        EXPECT_EQ(finished.err, "");  // no crash, no notice, nothing of the case's
        EXPECT_TRUE(contains(finished.out, "\n" + row.case_line)) << finished.out;
        if (!row.message.empty()) {
            EXPECT_TRUE(has_line(finished.out, "---- " + row.case_name + " ----")) << finished.out;
            EXPECT_TRUE(has_line(finished.out, row.position + "\n" + row.message)) << finished.out;
        }
        EXPECT_TRUE(finished.out.ends_with("\n\n" + row.closing_line + "\n")) << finished.out;
    }
}

TEST_F(HarnessRun, TerseReportHasACharacterPerCaseAndTheSameEnd) {
    const Finished finished = run({"-q"}, "passes,spawn_fails,ignored_case");
    EXPECT_EQ(finished.exit_code, 101);
    EXPECT_TRUE(finished.out.starts_with(".Fi\n")) << finished.out;
    EXPECT_TRUE(contains(finished.out, "\n---- spawn_fails ----\nat ")) << finished.out;
    EXPECT_TRUE(finished.out.ends_with("\n\nresult: 1 passed, 1 failed, 1 skipped\n")) << finished.out;
}

TEST_F(HarnessRun, JsonReportIsOneValidObjectPerLine) {
    const Failure spawn = raised_by(demo::raise_spawn_failure);
    const Failure junk = raised_by(demo::raise_junk_failure);
    const Finished finished = run({"--format=json", "--skip", "throws"},
                                  "passes,prints_junk_then_fails,ignored_case,spawn_fails,throws_int");
    EXPECT_EQ(finished.exit_code, 101);
    EXPECT_EQ(finished.err, "");
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 9u) << finished.out;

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
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(event(lines[i]), expected[i]);

    using Keys = std::set<std::string>;
    const Keys record_keys = {"delivered_by", "stream_count", "hook_count", "timeline",
                              "warnings",     "error_outputs", "plim"};
    Keys failed_keys = {"type", "event", "name", "exec_time", "message",
                        "file", "line",  "column", "stdout"};
    failed_keys.insert(record_keys.begin(), record_keys.end());
    Keys ok_keys = {"type", "event", "name", "exec_time"};
    ok_keys.insert(record_keys.begin(), record_keys.end());
    EXPECT_EQ(keys_of(lines[0]), (Keys{"type", "event", "test_count", "plim", "version"}));
    EXPECT_EQ(lines[0]["test_count"], 4);
    EXPECT_EQ(keys_of(lines[1]), (Keys{"type", "event", "name"}));
    EXPECT_EQ(keys_of(lines[2]), ok_keys);
    EXPECT_TRUE(lines[2]["exec_time"].is_number());
    EXPECT_EQ(keys_of(lines[4]), failed_keys);
    EXPECT_EQ(keys_of(lines[5]), (Keys{"type", "event", "name"}));
    EXPECT_EQ(keys_of(lines[7]), failed_keys);
    EXPECT_EQ(lines[8], Json::parse(R"({"type":"suite","event":"failed","passed":1,"failed":2,
        "ignored":1,"filtered_out":1,"exec_time":)" + lines[8]["exec_time"].dump() + "}"));

    // Captured and raised bytes that are not UTF-8 come out replaced, not dropped.
    EXPECT_EQ(lines[4]["message"], decode_utf8_lossy(junk.message()));
    EXPECT_EQ(lines[4]["stdout"], decode_utf8_lossy(demo::junk_bytes));
    EXPECT_EQ(lines[7]["message"], spawn.message());
    EXPECT_EQ(lines[7]["file"], spawn.where().file_name());
    EXPECT_EQ(lines[7]["line"], spawn.where().line());
    EXPECT_EQ(lines[7]["column"], spawn.where().column());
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
    const std::string python = HARNESS_TESTS_PYTHON3;
    if (python.empty()) GTEST_SKIP() << "no python3 to judge the XML";
    const Finished finished = run({"--format", "junit"}, "passes,prints_junk_then_fails,ignored_case");
    EXPECT_EQ(finished.exit_code, 101);
    ASSERT_TRUE(finished.out.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
    const std::string report = dir_ + "/report.xml";
    const std::string junk = dir_ + "/junk";
    std::ofstream(report, std::ios::binary) << finished.out;
    std::ofstream(junk, std::ios::binary) << demo::junk_bytes;

    demo::DemoProcess check({"-c", junit_check, report, junk}, {}, demo::Stdin::null, python);
    const Finished verdict = check.finish();
    EXPECT_EQ(verdict.exit_code, 0) << verdict.err << "\n" << finished.out;
    EXPECT_EQ(verdict.out, "well-formed\n");
}

struct CaptureRow {
    std::vector<std::string> args;
    bool captured;
};

TEST_F(HarnessRun, CapturedOutputGoesIntoTheFailedCasesReportNotToTheTerminal) {
    const std::string printed_out[] = {"stdio-out-without-line-end", "child-out\n"};
    const std::string printed_err[] = {"iostream-err\n", "raw-fd-2\n"};
    const CaptureRow rows[] = {{{}, true}, {{"--nocapture"}, false}, {{"--no-capture"}, false}};
    for (const CaptureRow& row : rows) {
        SCOPED_TRACE(row.captured ? "captured" : row.args.front());
        demo::Environment environment = env("prints_then_fails");
        environment.more.emplace_back("DEMO_AFTER_RUN", "main-after-run");
        const Finished finished = demo::run_demo(row.args, environment);
        EXPECT_EQ(finished.exit_code, 101);
        // 1 and 2 are the terminal's again once the case is over.
        EXPECT_TRUE(finished.out.ends_with(
            "\nresult: 0 passed, 1 failed, 0 skipped\nmain-after-run\n")) << finished.out;
        const auto section = finished.out.find("---- prints_then_fails output ----\n");
        if (row.captured) {
            ASSERT_NE(section, std::string::npos) << finished.out;
            const std::string shown = finished.out.substr(section);
            for (const auto& text : printed_out) EXPECT_TRUE(contains(shown, text)) << shown;
            for (const auto& text : printed_err) EXPECT_TRUE(contains(shown, text)) << shown;
            EXPECT_EQ(finished.err, "");
        } else {
            EXPECT_EQ(section, std::string::npos) << finished.out;
            for (const auto& text : printed_out) EXPECT_TRUE(contains(finished.out, text));
            for (const auto& text : printed_err) EXPECT_TRUE(contains(finished.err, text));
            // The case's stdio was flushed before the harness wrote its line.
            EXPECT_LT(finished.out.find("stdio-out-without-line-end"),
                      finished.out.find("test prints_then_fails ... FAILED"));
        }
        EXPECT_TRUE(has_line(finished.out, "printed then failed")) << finished.out;
    }
}

TEST_F(HarnessRun, CaseThreadBearsTheFirst15BytesOfTheName) {
    const Finished finished = run({"--format", "json", "--show-output"}, "reports_its_thread_name");
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 4u) << finished.out;
    EXPECT_EQ(lines[2]["event"], "ok");
    EXPECT_EQ(lines[2]["name"], "reports_its_thread_name");  // reports use the whole name
    EXPECT_EQ(lines[2]["stdout"], "reports_its_thr\n");
}

TEST_F(HarnessRun, ShowOutputShowsWhatAPassingCasePrinted) {
    const std::pair<std::vector<std::string>, bool> rows[] = {
        {{}, false}, {{"--show-output"}, true}, {{"--format", "json"}, false}};
    for (const auto& [args, shown] : rows) {
        const Finished finished = run(args, "reports_its_thread_name");
        EXPECT_EQ(finished.exit_code, 0);
        EXPECT_EQ(contains(finished.out, "reports_its_thr\n"), shown) << finished.out;
        EXPECT_EQ(finished.err, "");
    }
}

TEST_F(HarnessRun, ColourOnlyWhenAskedOrOnATerminal) {
    const std::pair<std::vector<std::string>, bool> rows[] = {
        {{}, false},  // auto, and stdout is a pipe
        {{"--color", "always"}, true},
        {{"--color=always", "-q"}, true},
        {{"--color", "never"}, false},
        {{"--color", "auto"}, false},
    };
    for (const auto& [args, painted] : rows) {
        const Finished finished = run(args, "passes");
        EXPECT_EQ(finished.exit_code, 0);
        EXPECT_EQ(contains(finished.out, "\x1b["), painted) << finished.out;
        EXPECT_TRUE(has_line(finished.out, "result: 1 passed, 0 failed, 0 skipped"));
    }
}

TEST_F(HarnessRun, LongRunningCaseGetsOneNoticeAndIsNotInterrupted) {
    // The case runs until the test closes its stdin, which it does once the notice is out.
    demo::Environment environment = env("waits_for_stdin");
    environment.more.emplace_back("DEMO_NOTICE_AFTER_MS", "20");
    demo::DemoProcess process({}, environment, demo::Stdin::pipe);
    const std::string notice = "test waits_for_stdin has been running for over 20 ms\n";
    EXPECT_TRUE(process.read_until(
        [&](const std::string&, const std::string& err) { return contains(err, notice); },
        std::chrono::minutes(1)));
    process.close_stdin();
    const Finished finished = process.finish();
    EXPECT_EQ(finished.exit_code, 0) << finished.out;
    EXPECT_EQ(finished.err, notice);
    EXPECT_TRUE(contains(finished.out, "\ntest waits_for_stdin ... ok")) << finished.out;
    EXPECT_FALSE(contains(finished.out, "has been running"));
}

TEST_F(HarnessRun, PreparesTheProcessBeforeAnyCase) {
    // Started with stdin closed and SIGPIPE at its default; the case checks 0, 1, 2 are open,
    // SIGPIPE is ignored and no descriptor beyond 2 is inheritable.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                  std::vector<std::string>{"--nocapture"}}) {
        demo::DemoProcess process(args, env("checks_process_setup"), demo::Stdin::closed);
        const Finished finished = process.finish();
        EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
    }
}

}  // namespace
}  // namespace torvik
