/*
 * Checks the words and layout of the text reports without running a program. The tests make a
 * reporter with a sink that appends to a string, hand it events as a run would send them, and
 * compare what was collected. The layout tests share one made-up run of three cases; the last two
 * build their own events, for a replayed pass and for the run that an exploration shows. A case
 * that runs is started before it is finished, and suite_finished comes last, as it writes the
 * closing line.
 */
#include "harness/text_reporter.hpp"

#include "harness/tests/plain_case.hpp"

#include <gtest/gtest.h>

namespace torvik {
namespace {

// Constants at namespace scope last for the whole program, so the events below can name them
// without any question of lifetime.
constexpr CaseRegistration passing = plain_case("passing", false);
constexpr CaseRegistration failing = plain_case("failing", false);
// plain_case leaves the ignore message unset. A lambda called on the spot can change its copy and
// still give a constexpr result.
constexpr CaseRegistration skipped = [] {
    CaseRegistration registration = plain_case("skipped", true);
    registration.ignore_message = "slow";
    return registration;
}();

// One run of three cases: the passing one printed, the failing one printed without a final
// line end, and one more case was filtered out.
std::string report(TextStyle style, bool show_output, bool color = false) {
    // Declared before the reporter, whose sink holds a reference to it, and so destroyed after it.
    std::string text;
    ReportSettings settings;
    settings.color = color;
    settings.show_output = show_output;
    auto reporter =
        make_text_reporter(style, settings, [&](std::string_view part) { text += part; });
    CaseResult ok;
    ok.exec_time = Seconds(0.25);
    ok.output = "all well\n";
    CaseResult failed;
    failed.status = CaseStatus::failed;
    failed.exec_time = Seconds(1.5);
    failed.failure = FailureDetails{"spawn failed: it broke", "scenario/x.cpp", 42, 7};
    // The layouts below expect a line end after these words: the reporter adds the missing one, so
    // the next section starts on a line of its own.
    failed.output = "last words";
    CaseResult ignored;
    ignored.status = CaseStatus::ignored;

    reporter->suite_started({3});
    reporter->case_started({passing});
    reporter->case_finished({passing, ok});
    reporter->case_started({failing});
    reporter->case_finished({failing, failed});
    // The ignored case is finished without having been started, because it does not run; its whole
    // line must come from this one event.
    reporter->case_finished({skipped, ignored});
    // The closing line has no separate number for filtered-out cases: 1 ignored + 1 filtered out
    // gives `2 skipped`.
    reporter->suite_finished(
        {{.passed = 1, .failed = 1, .ignored = 1, .filtered_out = 1}, Seconds(2)});
    return text;
}

// Times have three decimals, so 0.25 becomes 0.250s. What the passing case printed is absent
// because show_output is false, while the failing one's output is shown all the same.
TEST(TextReporter, PrettyLayout) {
    EXPECT_EQ(report(TextStyle::pretty, false),
              "running 3 cases\n"
              "test passing ... ok (0.250s)\n"
              "test failing ... FAILED (1.500s)\n"
              "test skipped ... ignored, slow\n"
              "\n"
              "failures:\n"
              "\n"
              "---- failing ----\n"
              "at scenario/x.cpp:42:7\n"
              "spawn failed: it broke\n"
              "---- failing output ----\n"
              "last words\n"
              "\n"
              "result: 1 passed, 1 failed, 2 skipped\n");
}

// The successes come before the failures, and the line break at the start of the search text makes
// sure that the heading begins a line.
TEST(TextReporter, ShowOutputAddsTheSuccessesSection) {
    const std::string text = report(TextStyle::pretty, true);
    EXPECT_NE(text.find("\nsuccesses:\n\n---- passing output ----\nall well\n"
                        "\nfailures:\n"),
              std::string::npos)
        << text;
}

// One character per case, in order: `.` passed, `F` failed, `i` ignored. The heading with the
// number of cases is gone; from the failures on, the text is that of pretty.
TEST(TextReporter, TerseLayout) {
    EXPECT_EQ(report(TextStyle::terse, false),
              ".Fi\n"
              "\n"
              "failures:\n"
              "\n"
              "---- failing ----\n"
              "at scenario/x.cpp:42:7\n"
              "spawn failed: it broke\n"
              "---- failing output ----\n"
              "last words\n"
              "\n"
              "result: 1 passed, 1 failed, 2 skipped\n");
}

// 32 is green, 31 red and 33 yellow. The reset follows the word at once, so the time stays plain,
// and the closing line must hold no colour codes at all.
TEST(TextReporter, ColourPaintsOnlyTheStatusWords) {
    const std::string text = report(TextStyle::pretty, false, true);
    EXPECT_NE(text.find("test passing ... \x1b[32mok\x1b[0m (0.250s)\n"), std::string::npos);
    EXPECT_NE(text.find("test failing ... \x1b[31mFAILED\x1b[0m"), std::string::npos);
    EXPECT_NE(text.find("test skipped ... \x1b[33mignored\x1b[0m"), std::string::npos);
    EXPECT_NE(text.find("\nresult: 1 passed, 1 failed, 2 skipped\n"), std::string::npos);
}

// The plim under test heads the report; a pass of a replayed run names its seed and schedule,
// so that a replay is told from a run of the fixed schedule.
TEST(TextReporter, NamesThePlimAndAReplayedPassesSchedule) {
    std::string text;
    ReportSettings settings;
    settings.about.plim_path = "/opt/plim/bin/plim";
    // The line is made from the verb and the outcome's short name, `delivered by: hook`; the
    // longer wording beside it does not appear in this report.
    static constexpr OutcomeKind outcomes[] = {{"hook", "the hook check"}};
    settings.about.record_names = {
        .properties = {}, .outcome_verb = "delivered", .outcomes = outcomes};
    auto reporter = make_text_reporter(TextStyle::pretty, settings,
                                       [&](std::string_view part) { text += part; });
    CaseResult ok;
    ok.record.outcome = "hook";
    ok.record.seed = 77;
    ok.record.schedule = "listener stopped before the send";
    reporter->suite_started({1});
    reporter->case_started({passing});
    reporter->case_finished({passing, ok});
    reporter->suite_finished({{.passed = 1}, Seconds(1)});
    // The whole text is compared, so the order of the lines counts too. A single case gives `1
    // case`, and the time is 0.000s because exec_time is left at its default.
    EXPECT_EQ(text,
              "plim under test: /opt/plim/bin/plim\n"
              "running 1 case\n"
              "test passing ... ok (0.000s)\n"
              "  delivered by: hook\n"
              "  seed: 77\n"
              "  schedule: listener stopped before the send\n"
              "\n"
              "result: 1 passed, 0 failed, 0 skipped\n");
}

// The one run an exploration shows: its line gives that run's time and which run it was, and
// the closing line still counts the case.
TEST(TextReporter, AnExploredRunsLineSaysWhichRunItTimes) {
    const struct {
        CaseStatus status;
        ExploredRun run;
        std::string line;
        std::string closing;
    } rows[] = {
        {CaseStatus::ok,
         {16, 16},
         "test passing ... ok (0.607s for run 16 of 16)\n",
         "\nresult: 1 passed, 0 failed, 0 skipped\n"},
        {CaseStatus::failed,
         {7, 16},
         "test passing ... FAILED (0.607s for run 7 of 16)\n",
         "\nresult: 0 passed, 1 failed, 0 skipped\n"},
    };
    // Each row gets a new string and a new reporter, so no count or text carries over from the row
    // before.
    for (const auto& row : rows) {
        std::string text;
        auto reporter = make_text_reporter(TextStyle::pretty, ReportSettings{},
                                           [&](std::string_view part) { text += part; });
        CaseResult result;
        result.status = row.status;
        result.exec_time = Seconds(0.607);
        if (row.status == CaseStatus::failed)
            result.failure = FailureDetails{"broke", "x.cpp", 1, 1};
        // No suite_started is sent, so the case's line is the first thing written and starts_with
        // can check it.
        reporter->case_started({passing});
        reporter->case_finished({passing, result, row.run});
        SuiteCounts counts;
        // Both branches are lvalues of the same type, so the conditional yields the counter itself
        // and the increment reaches it.
        ++(row.status == CaseStatus::ok ? counts.passed : counts.failed);
        // Nine seconds for the suite against 0.607 for the run: a line that took the wrong one of
        // the two would fail.
        reporter->suite_finished({counts, Seconds(9)});
        EXPECT_TRUE(text.starts_with(row.line)) << text;
        EXPECT_TRUE(text.ends_with(row.closing)) << text;
    }
}

}  // namespace
}  // namespace torvik
