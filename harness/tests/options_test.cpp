/*
 * Checks how a command line becomes either an Options value or a UsageError, and how the strict
 * setting's text becomes a bool or a UsageError. The tests are tables: a row of accepted arguments
 * carries a predicate over the resulting Options, and a row of rejected ones carries text the
 * error message must contain. The loops first establish which alternative the variant holds and
 * only then look inside it. Nothing is shared between rows, so a new case is normally just a new
 * row.
 */
#include "harness/options.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace torvik {
namespace {

// The vector holds the arguments alone, with no program name in front: an empty vector means the
// defaults, and a leading "alpha" already counts as a filter.
std::variant<Options, UsageError> parse(const std::vector<std::string>& args) {
    return parse_options(args);
}

// One command line that must parse. The lambdas in the table have different types, and
// std::function is what lets them sit in one array.
struct Accepted {
    std::vector<std::string> args;
    // Sees only the fields it names, so a row says nothing about side effects on other options
    // unless its predicate tests them too.
    std::function<bool(const Options&)> holds;
    // Printed when the row fails; the loop reports no row index, so this text is what identifies
    // the row.
    const char* what;
};

// The rows cover both spellings of a value ("--format json" and "--format=junit"), short and long
// names, and which option prevails when several are given. A row that checks precedence needs a
// competing option in its args: "--quiet" followed by "--format pretty" would show nothing if the
// order were reversed.
TEST(ParseOptions, AcceptsEveryOptionInBothForms) {
    // clang-format off
    const Accepted rows[] = {
        {{}, [](const Options& o) {
             // Pins the value of options that are not given. Capture is the one flag here that
             // starts out true, which is why the --nocapture rows test for its absence.
             return o.filters.empty() && !o.exact && o.skip.empty() && !o.list &&
                    o.ignored == IgnoredCases::leave_out && o.capture && !o.show_output &&
                    o.format == ReportFormat::pretty && o.color == ColorWhen::automatic &&
                    !o.help && !o.version;
         }, "defaults"},
        {{"alpha", "beta", "--exact"},
         [](const Options& o) { return o.filters == std::vector<std::string>{"alpha", "beta"} && o.exact; },
         "filters around options"},
        {{"--skip", "a", "--skip=b", "--skip", "--list"},
         [](const Options& o) {
             // Three values come from four option words: "a" from the next argument, "b" from
             // after the equals sign, and "--list" swallowed by the last --skip. Testing that list
             // is still false proves the word was not also read as an option.
             return o.skip == std::vector<std::string>{"a", "b", "--list"} && !o.list;
         }, "--skip is repeatable and takes the next argument whatever it is"},
        {{"--list"}, [](const Options& o) { return o.list; }, "--list"},
        {{"--ignored"}, [](const Options& o) { return o.ignored == IgnoredCases::only; }, "--ignored"},
        {{"--include-ignored", "--ignored"},
         [](const Options& o) { return o.ignored == IgnoredCases::include; },
         "--include-ignored wins over --ignored"},
        {{"--nocapture"}, [](const Options& o) { return !o.capture; }, "--nocapture"},
        {{"--no-capture"}, [](const Options& o) { return !o.capture; }, "--no-capture"},
        {{"--show-output"}, [](const Options& o) { return o.show_output; }, "--show-output"},
        {{"--format", "json"}, [](const Options& o) { return o.format == ReportFormat::json; }, "--format json"},
        {{"--format=junit"}, [](const Options& o) { return o.format == ReportFormat::junit; }, "--format=junit"},
        {{"-q"}, [](const Options& o) { return o.format == ReportFormat::terse; }, "-q"},
        {{"--quiet", "--format", "pretty"},
         [](const Options& o) { return o.format == ReportFormat::pretty; }, "the last format wins"},
        {{"--color", "always"}, [](const Options& o) { return o.color == ColorWhen::always; }, "--color always"},
        {{"--color=never"}, [](const Options& o) { return o.color == ColorWhen::never; }, "--color=never"},
        // Accepted and checked, and nothing else: the one case runs on one thread.
        {{"--test-threads", "4", "x"}, [](const Options& o) { return o.filters == std::vector<std::string>{"x"}; }, "--test-threads 4"},
        {{"--test-threads=1"}, [](const Options& o) { return o.filters.empty(); }, "--test-threads=1"},
        {{"-h"}, [](const Options& o) { return o.help; }, "-h"},
        {{"--help", "--bogus"}, [](const Options& o) { return o.help; }, "--help before a fault wins"},
        {{"--version", "--bogus"}, [](const Options& o) { return o.version && !o.help; },
         "--version before a fault wins"},
        {{"--", "--exact", "-q"},
         [](const Options& o) {
             // Both words after "--" would otherwise change something: --exact would set exact,
             // and -q would turn the format to terse. Checking those fields as well as the filters
             // shows they were not interpreted.
             return o.filters == std::vector<std::string>{"--exact", "-q"} && !o.exact &&
                    o.format == ReportFormat::pretty;
         }, "after --, filters only"},
        {{"-"}, [](const Options& o) { return o.filters == std::vector<std::string>{"-"}; }, "- is a filter"},
        {{"--explore", "100", "--seed=0", "-j", "8"},
         [](const Options& o) {
             // An explicit number leaves jobs_auto false. The next row checks the other case,
             // where the count depends on the machine and so only its range can be tested.
             return o.explore == 100u && o.seed == 0u && o.jobs == 8u && !o.jobs_auto;
         },
         "--explore with its base seed and jobs"},
        {{"--explore", "5", "--jobs", "auto", "--strict"},
         [](const Options& o) { return o.jobs >= 1u && o.jobs <= 256u && o.jobs_auto && o.strict; },
         "--jobs auto counts the processors and leaves the choice to the exploration; --strict"},
        {{"--seed", "18446744073709551615"},
         [](const Options& o) { return !o.explore && o.seed == 18446744073709551615u && o.jobs == 1u; },
         "--seed alone replays a schedule; every 64-bit seed"},
        {{"--output", "junit:out/a:b.xml", "--output=json:r.json"},
         [](const Options& o) {
             // The test of o.output must come first, since the comparisons after it dereference
             // it. Had the first --output been kept, the format would be junit and the path
             // "out/a:b.xml", failing both.
             return o.output && o.output->format == ReportFormat::json && o.output->path == "r.json";
         }, "--output: the last one, its path after the first colon"},
        {{"--output", "junit:out/a:b.xml"},
         [](const Options& o) { return o.output && o.output->path == "out/a:b.xml"; },
         "--output: a path may hold colons"},
    };
    // clang-format on
    for (const Accepted& row : rows) {
        // Must be a named variable that lives for the whole iteration, because the pointer taken
        // below points into it.
        const auto parsed = parse(row.args);
        const Options* options = std::get_if<Options>(&parsed);
        // The streamed operands are evaluated only when the assertion fails, so
        // std::get<UsageError> does not throw for a row that parsed. A failure here leaves the
        // test at once, which keeps the null pointer from being dereferenced and skips the
        // remaining rows.
        ASSERT_NE(options, nullptr) << row.what << ": " << std::get<UsageError>(parsed).message;
        EXPECT_TRUE(row.holds(*options)) << row.what;
    }
}

// Faults are found from left to right: "--frobnicate" is reported although "--help" follows it,
// the mirror of the accepted row where "--help" comes before "--bogus".
TEST(ParseOptions, NamesTheProblemOfAnUnusableCommandLine) {
    // Numbers are tried at their edges. 18446744073709551616 is one above the largest 64-bit
    // value, which the accepted rows include, and the zero-padded 7 has 21 digits, so it is
    // refused for its length and not its value. The last row expects the escape byte spelled out
    // as visible text.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"--bogus"}, "unknown option \"--bogus\""},
        {{"-x"}, "unknown option \"-x\""},
        {{"--bogus=1"}, "unknown option \"--bogus\""},
        {{"--list", "--frobnicate", "--help"}, "unknown option \"--frobnicate\""},
        {{"--format"}, "option --format requires a value"},
        {{"--skip"}, "option --skip requires a value"},
        {{"--format", "xml"}, "invalid value \"xml\" for --format"},
        {{"--format="}, "invalid value \"\" for --format"},
        {{"--color=sometimes"}, "invalid value \"sometimes\" for --color"},
        {{"--test-threads", "0"},
         "invalid value \"0\" for --test-threads (expected a positive integer)"},
        {{"--test-threads", "-1"}, "invalid value \"-1\" for --test-threads"},
        {{"--test-threads", "3x"}, "invalid value \"3x\" for --test-threads"},
        {{"--test-threads", "99999999999999999999"}, "invalid value \"99999999999999999999\""},
        {{"--test-threads"}, "option --test-threads requires a value"},
        {{"--exact=yes"}, "option --exact takes no value"},
        {{"--version=2"}, "option --version takes no value"},
        {{"--explore", "0"}, "invalid value \"0\" for --explore (expected a positive integer)"},
        {{"--explore", "-5"}, "invalid value \"-5\" for --explore"},
        // A seed is one torvik printed: 1 to 20 digits below 2^64, nothing else.
        {{"--seed", "18446744073709551616"}, "invalid value \"18446744073709551616\" for --seed"},
        {{"--seed", "abc"}, "invalid value \"abc\" for --seed (expected a seed as torvik prints"},
        {{"--seed", "-1"}, "invalid value \"-1\" for --seed"},
        {{"--seed", "+1"}, "invalid value \"+1\" for --seed"},
        {{"--seed", "1e5"}, "invalid value \"1e5\" for --seed"},
        {{"--seed", "1.8121093538032486e19"}, "invalid value \"1.8121093538032486e19\""},
        {{"--seed", " 7"}, "invalid value \" 7\" for --seed"},
        {{"--seed="}, "invalid value \"\" for --seed"},
        {{"--seed", "000000000000000000007"}, "invalid value \"000000000000000000007\""},
        {{"--explore", "3", "--jobs", "0"},
         "invalid value \"0\" for --jobs (expected auto or an integer from 1 to 256)"},
        {{"--explore", "3", "-j", "257"}, "invalid value \"257\" for --jobs"},
        {{"-j", "8"}, "option --jobs spreads an exploration: it needs --explore N"},
        {{"--seed", "4", "--jobs=auto"}, "it needs --explore N"},
        // An output file is FORMAT:PATH, FORMAT junit or json, PATH not empty.
        {{"--output"}, "option --output requires a value"},
        {{"--output", "report.xml"},
         "invalid value \"report.xml\" for --output (expected junit:PATH or json:PATH)"},
        {{"--output", "xml:report.xml"}, "invalid value \"xml:report.xml\" for --output"},
        {{"--output", "pretty:report.txt"}, "invalid value \"pretty:report.txt\" for --output"},
        {{"--output=junit:"}, "invalid value \"junit:\" for --output"},
        {{"--output", ":report.xml"}, "invalid value \":report.xml\" for --output"},
        {{"--unknown\x1b[2J"}, "unknown option \"--unknown\\u{1b}[2J\""},
    };
    for (const auto& [args, expected] : rows) {
        const auto parsed = parse(args);
        const UsageError* error = std::get_if<UsageError>(&parsed);
        // Taking front() needs a non-empty argument list, which each row here has; an empty
        // command line parses and belongs in the other table.
        ASSERT_NE(error, nullptr) << args.front();
        // A substring match, so a row may give just the start or the middle of a message, as "it
        // needs --explore N" does. Changing the wording after the quoted part goes unnoticed in
        // such rows.
        EXPECT_NE(error->message.find(expected), std::string::npos)
            << "message: " << error->message << "\nexpected: " << expected;
    }
}

// If a word were rejected, std::get<bool> would throw and end the test there, so later words would
// go untried.
TEST(StrictSetting, TakesTheUsualWordsForOnAndOffInAnyCase) {
    for (const char* off : {"0", "false", "no", "off", "", "FALSE", "No", "oFf"})
        EXPECT_EQ(std::get<bool>(strict_setting(off)), false) << off;
    for (const char* on : {"1", "true", "yes", "on", "TRUE", "Yes", "ON"})
        EXPECT_EQ(std::get<bool>(strict_setting(on)), true) << on;
    // No value at all gives the same answer as the empty string in the list of off words.
    EXPECT_EQ(std::get<bool>(strict_setting(std::nullopt)), false);
}

// The whole message is compared here, unlike the substring check for command lines, so any
// rewording of it has to be made in this test too.
TEST(StrictSetting, NamesTheVariableAndAnyOtherValueOnOneLine) {
    // " 1" shows that surrounding blanks are not trimmed. "yes\n" must appear as a backslash and
    // an n, two characters, which keeps the message on one line.
    const std::pair<const char*, const char*> rows[] = {
        {"2", "TORVIK_STRICT=\"2\""},
        {" 1", "TORVIK_STRICT=\" 1\""},
        {"enabled", "TORVIK_STRICT=\"enabled\""},
        {"yes\n", "TORVIK_STRICT=\"yes\\n\""},
    };
    for (const auto& [value, named] : rows) {
        const auto setting = strict_setting(value);
        // Stops the test before std::get<UsageError> below can throw on a value that was accepted.
        ASSERT_TRUE(std::holds_alternative<UsageError>(setting)) << value;
        EXPECT_EQ(std::get<UsageError>(setting).message,
                  std::string(named) +
                      " is neither on (1, true, yes, on) nor off (0, false, no, off, empty)");
    }
}

}  // namespace
}  // namespace torvik
