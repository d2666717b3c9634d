/*
 * Turns the command line, and the settings that share its value forms, into an Options value or a
 * one-line usage error. parse_options() walks the arguments, keeps plain ones as filters and gives
 * the others to take_option(), which looks them up in the table of option_rules(), finds their
 * value and runs the rule's handler. A handler writes into Options and returns a text only when
 * the value is bad. Parsing stops at the first error; what depends on two options together is
 * checked after the last argument.
 */
#include "harness/options.hpp"

#include "base/decimal.hpp"
#include "base/quoted.hpp"

#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>

namespace torvik {

namespace {

// A handler returns the problem with its value, or nothing when the value is good.
using Handler = std::function<std::optional<std::string>(Options&, std::string_view value)>;

// One row of the option table. A handler is called with an empty value when takes_value is false.
struct OptionRule {
    std::string_view long_name;   // with its dashes
    std::string_view short_name;  // "" when there is none
    bool takes_value;
    Handler handler;
};

std::string invalid_value(std::string_view value, std::string_view option,
                          std::string_view expected) {
    return "invalid value " + quoted_form(value) + " for " + std::string(option) + " (expected " +
           std::string(expected) + ")";
}

struct FormatName {
    ReportFormat format;
    std::string_view name;
};
// Read in both directions, by format_name() and format_named(), so a name is spelled once for
// output and input; the texts of error messages and help list the names separately.
constexpr FormatName format_names[] = {{ReportFormat::pretty, "pretty"},
                                       {ReportFormat::terse, "terse"},
                                       {ReportFormat::json, "json"},
                                       {ReportFormat::junit, "junit"}};

std::optional<std::string> parse_format(Options& options, std::string_view value) {
    const std::optional<ReportFormat> format = format_named(value);
    if (!format) return invalid_value(value, "--format", "pretty, terse, json or junit");
    options.format = *format;
    return std::nullopt;
}

std::optional<std::string> parse_color(Options& options, std::string_view value) {
    if (value == "auto")
        options.color = ColorWhen::automatic;
    else if (value == "always")
        options.color = ColorWhen::always;
    else if (value == "never")
        options.color = ColorWhen::never;
    else
        return invalid_value(value, "--color", "auto, always or never");
    return std::nullopt;
}

// Checks the value and stores nothing, so the option is accepted without an effect; zero and
// anything that is not a number are still refused.
std::optional<std::string> parse_threads(Options&, std::string_view value) {
    const std::optional<unsigned> count = parse_decimal<unsigned>(value);
    if (!count || *count == 0) return invalid_value(value, "--test-threads", "a positive integer");
    return std::nullopt;
}

// Makes a handler for one count member, so that options of this kind share a check. The handler
// keeps `option` as a view, so its text must live as long as the handler; the table passes a
// literal.
Handler count_option(std::optional<std::uint64_t> Options::*member, std::string_view option) {
    return [member, option](Options& options, std::string_view value) {
        const std::optional<std::uint64_t> count = parse_decimal<std::uint64_t>(value);
        // Zero is refused here, so a count that is set is at least 1, and an unset one means the
        // option was not given.
        if (!count || *count == 0)
            return std::optional<std::string>(invalid_value(value, option, "a positive integer"));
        options.*member = count;
        return std::optional<std::string>();
    };
}

// A seed as torvik prints it: 1 to 20 decimal digits that fit in 64 bits. Anything else (a
// sign, an exponent, a seed rounded by a JSON reader past 2^64) replays no run torvik made.
std::optional<std::string> parse_seed(Options& options, std::string_view value) {
    // The largest seed, 2^64 - 1, is 18446744073709551615, which has 20 digits. The length check
    // also turns away a smaller number padded with zeros beyond that.
    constexpr std::size_t most_digits = 20;
    const std::optional<std::uint64_t> seed =
        value.size() <= most_digits ? parse_decimal<std::uint64_t>(value) : std::nullopt;
    if (!seed)
        return invalid_value(value, "--seed",
                             "a seed as torvik prints it: 1 to 20 decimal digits, below 2^64");
    options.seed = seed;
    return std::nullopt;
}

std::optional<std::string> parse_output(Options& options, std::string_view value) {
    // The option's name goes along as the source, so that an error from the shared parser says
    // where the value came from.
    const auto setting = output_setting(value, "--output");
    const auto* file = std::get_if<OutputFile>(&setting);
    if (file == nullptr) return std::get<UsageError>(setting).message;
    options.output = *file;
    return std::nullopt;
}

// The error text of parse_jobs() spells this limit out as 256, so the two must change together.
constexpr std::uint64_t most_jobs = 256;

// The processors this process may run on (its affinity mask, as taskset or a container's
// cpuset leaves it), at most most_jobs.
unsigned online_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A kernel mask larger than cpu_set_t makes the call fail; the count of online processors then
    // takes its place.
    long count = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                               : ::sysconf(_SC_NPROCESSORS_ONLN);
    // Keeps the result usable whatever came back: sysconf's -1 on failure becomes 1, and 512
    // processors become 256.
    count = std::clamp(count, 1L, static_cast<long>(most_jobs));
    return static_cast<unsigned>(count);
}

std::optional<std::string> parse_jobs(Options& options, std::string_view value) {
    // Recorded for "auto" and for a number alike, so that parse_options() can tell a given --jobs
    // from the default.
    options.jobs_given = true;
    // Set anew each time, so the last --jobs wins: "auto" followed by 4 leaves jobs_auto false and
    // jobs at 4.
    options.jobs_auto = value == "auto";
    if (options.jobs_auto) {
        options.jobs = online_processors();
        return std::nullopt;
    }
    const std::optional<std::uint64_t> count = parse_decimal<std::uint64_t>(value);
    // The range is checked on the 64-bit value, before the cast to unsigned could cut a large
    // number down to a small one.
    if (!count || *count == 0 || *count > most_jobs)
        return invalid_value(value, "--jobs", "auto or an integer from 1 to 256");
    options.jobs = static_cast<unsigned>(*count);
    return std::nullopt;
}

// Makes a handler that sets one bool to a fixed value. That value is a parameter because some
// options switch a member off, as --nocapture does with capture.
Handler flag(bool Options::*member, bool value) {
    return [member, value](Options& options, std::string_view) {
        options.*member = value;
        return std::optional<std::string>();
    };
}

const std::vector<OptionRule>& option_rules() {
    // Built on the first call and never changed afterwards, so the pointers that find_option()
    // returns stay valid.
    static const std::vector<OptionRule> rules = {
        {"--exact", "", false, flag(&Options::exact, true)},
        {"--skip", "", true,
         [](Options& options, std::string_view value) {
             // Each --skip adds a pattern; earlier ones are kept.
             options.skip.emplace_back(value);
             return std::optional<std::string>();
         }},
        {"--list", "", false, flag(&Options::list, true)},
        {"--ignored", "", false,
         [](Options& options, std::string_view) {
             // --include-ignored, given before or after, runs both.
             if (options.ignored != IgnoredCases::include) options.ignored = IgnoredCases::only;
             return std::optional<std::string>();
         }},
        {"--include-ignored", "", false,
         [](Options& options, std::string_view) {
             options.ignored = IgnoredCases::include;
             return std::optional<std::string>();
         }},
        {"--nocapture", "", false, flag(&Options::capture, false)},
        {"--no-capture", "", false, flag(&Options::capture, false)},
        {"--show-output", "", false, flag(&Options::show_output, true)},
        {"--format", "", true, parse_format},
        {"--quiet", "-q", false,
         [](Options& options, std::string_view) {
             // Writes the same member as --format, so whichever of the two comes last decides.
             options.format = ReportFormat::terse;
             return std::optional<std::string>();
         }},
        {"--color", "", true, parse_color},
        {"--test-threads", "", true, parse_threads},
        {"--help", "-h", false, flag(&Options::help, true)},
        {"--explore", "", true, count_option(&Options::explore, "--explore")},
        {"--seed", "", true, parse_seed},
        {"--jobs", "-j", true, parse_jobs},
        {"--explore-worker", "", false, flag(&Options::explore_worker, true)},
        {"--strict", "", false, flag(&Options::strict, true)},
        {"--output", "", true, parse_output},
        {"--version", "", false, flag(&Options::version, true)},
    };
    return rules;
}

const OptionRule* find_option(std::string_view name) {
    // Names must match in full: there are no abbreviations, so "--form" is unknown. The test for
    // an empty short name keeps rows without one from matching by it.
    for (const OptionRule& rule : option_rules())
        if (name == rule.long_name || (!rule.short_name.empty() && name == rule.short_name))
            return &rule;
    return nullptr;
}

// An argument that names an option: a dash and at least one more character ("-" alone is a
// filter).
bool is_option(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

// An option as written: "--name=value" carries its value; short options never do.
struct Written {
    std::string_view name;
    std::optional<std::string_view> value;
};

// Splits at the first equals sign, so "--skip=a=b" gives the name "--skip" and the value "a=b". A
// single-dash argument stays whole: "-j=4" is looked up as it stands and not found. Both parts are
// views into the argument.
Written written_as(std::string_view arg) {
    const std::size_t equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string_view::npos) return {arg, std::nullopt};
    return {arg.substr(0, equals), arg.substr(equals + 1)};
}

// Takes the option at args[i] with its value, which it carries or is the next argument (i then
// steps over it); the problem, when there is one.
std::optional<UsageError> take_option(Options& options, std::span<const std::string> args,
                                      std::size_t& i) {
    const Written option = written_as(args[i]);
    const OptionRule* rule = find_option(option.name);
    if (rule == nullptr) return UsageError{"unknown option " + quoted_form(option.name)};
    std::string_view value;
    // A value written with the option comes before the next argument. The next argument is taken
    // as it is, even if it begins with a dash: "--skip --list" skips cases by the pattern "--list"
    // and does not list.
    if (rule->takes_value) {
        if (option.value)
            value = *option.value;
        else if (i + 1 < args.size())
            value = args[++i];
        else
            return UsageError{"option " + std::string(option.name) + " requires a value"};
    } else if (option.value) {
        // Refused rather than dropped, so that "--exact=false" is not taken for "--exact".
        return UsageError{"option " + std::string(option.name) + " takes no value"};
    }
    // The handler's text is the whole message, so it has to name the option itself.
    if (auto problem = rule->handler(options, value)) return UsageError{std::move(*problem)};
    return std::nullopt;
}

}  // namespace

std::string_view format_name(ReportFormat format) {
    for (const FormatName& entry : format_names)
        if (entry.format == format) return entry.name;
    // Reached only for a value that has no row in the table.
    return "pretty";
}

std::optional<ReportFormat> format_named(std::string_view name) {
    for (const FormatName& entry : format_names)
        if (entry.name == name) return entry.format;
    return std::nullopt;
}

std::variant<Options, UsageError> parse_options(std::span<const std::string> args) {
    Options options;
    bool only_filters = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // The order of these tests matters. After "--" everything is a filter, even "--list" or
        // another "--". The first "--" has to be caught before take_option(), which would call it
        // an unknown option. --help and --version end the parsing at once, so a mistake after them
        // goes unreported, while one before them is still an error.
        if (only_filters || !is_option(arg))
            options.filters.emplace_back(arg);
        else if (arg == "--")
            only_filters = true;
        else if (std::optional<UsageError> error = take_option(options, args, i))
            return std::move(*error);
        else if (options.help || options.version)
            return options;
    }
    // Checked after the loop, so that --jobs may stand before --explore.
    if (options.jobs_given && !options.explore)
        return UsageError{"option --jobs spreads an exploration: it needs --explore N"};
    return options;
}

std::variant<bool, UsageError> strict_setting(std::optional<std::string_view> value) {
    // A variable that is not set means off, and is no error.
    if (!value) return false;
    // Compared in lower case, so "YES" and "Yes" count as "yes". The lambda takes an unsigned char
    // because tolower is undefined for negative values other than EOF.
    std::string word(*value);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string_view off : {"", "0", "false", "no", "off"})
        if (word == off) return false;
    for (const std::string_view on : {"1", "true", "yes", "on"})
        if (word == on) return true;
    // Quotes the value as it was given, not the lower-case copy.
    return UsageError{std::string(strict_variable) + "=" + quoted_form(*value) +
                      " is neither on (1, true, yes, on) nor off (0, false, no, off, empty)"};
}

std::variant<OutputFile, UsageError> output_setting(std::string_view value,
                                                    std::string_view source) {
    // The first colon ends the format, so a path may have colons of its own: "json:out:1.json"
    // writes to "out:1.json".
    const std::size_t colon = value.find(':');
    const std::optional<ReportFormat> format =
        colon == std::string_view::npos ? std::nullopt : format_named(value.substr(0, colon));
    // A missing colon leaves format empty, and that is tested first, so the later parts work with
    // a real position. Formats other than junit and json are refused, and so is an empty path: in
    // "junit:" the colon is at 5 and the size is 6.
    if (!format || (*format != ReportFormat::junit && *format != ReportFormat::json) ||
        colon + 1 == value.size())
        return UsageError{invalid_value(value, source, "junit:PATH or json:PATH")};
    return OutputFile{*format, std::string(value.substr(colon + 1))};
}

std::string usage_line(std::string_view program) {
    return "usage: " + std::string(program) + " [OPTIONS] [FILTER...]";
}

// Written by hand, not made from option_rules(), so a change to an option has to be made in both
// places. --explore-worker is in the table but not in this text.
std::string help_text(std::string_view program) {
    return usage_line(program) +
           "\n"
           "\n"
           "Runs the cases whose name contains any FILTER; without a FILTER, all of them.\n"
           "\n"
           "options:\n"
           "  --exact            a FILTER must equal the whole name\n"
           "  --skip PATTERN     leave out the cases whose name contains PATTERN (repeatable)\n"
           "  --list             list the cases and exit (with --format json: one object per "
           "case)\n"
           "  --ignored          run only ignored cases; --include-ignored runs both\n"
           "  --nocapture        do not capture the cases' output (also --no-capture)\n"
           "  --show-output      show the captured output of passing cases too\n"
           "  --format FMT       pretty (default) | terse | json | junit\n"
           "  -q, --quiet        same as --format terse\n"
           "  --color WHEN       auto (default) | always | never; under auto NO_COLOR (any\n"
           "                     value) and TERM=dumb turn colours off, CLICOLOR_FORCE (not\n"
           "                     0) turns them on, else colour when stdout is a terminal\n"
           "  --test-threads N   accepted; cases run one at a time, each on a thread of its own\n"
           "  --explore N        run the case N times, each under a schedule drawn from a seed\n"
           "                     (the case's processes are held at drawn system calls, or\n"
           "                     stopped and continued at drawn moments); stop at the first\n"
           "                     failure; progress on stderr, a summary with the runs that\n"
           "                     warned\n"
           "  --seed S           with --explore: the base seed (default: from the clock);\n"
           "                     alone: replay the one schedule of run seed S\n"
           "  -j, --jobs P       with --explore: spread the runs over P processes (auto: as\n"
           "                     many as what a run costs lets the processors carry, with\n"
           "                     up to two runs each); runs are also split by\n"
           "                     TEST_TOTAL_SHARDS/TEST_SHARD_INDEX (or GTEST_*)\n"
           "  --strict           a passing run with warnings fails, naming them, but for the\n"
           "                     machine's overload warning (also TORVIK_STRICT=1, true, yes\n"
           "                     or on in the environment; 0, false, no, off or empty is off;\n"
           "                     anything else: exit 2)\n"
           "  --output FMT:PATH  also write the report as FMT (junit or json) to the file PATH,\n"
           "                     beside the --format report on stdout (also TORVIK_OUTPUT)\n"
           "  -h, --help         this text\n"
           "  --version          torvik's version and the plim under test\n"
           "\n"
           "exit status: 0 all selected cases passed, or none was selected, or\n"
           "             --list/--help/--version;\n"
           "             101 a case failed, or the output could not be written; 2 a usage error;\n"
           "             128 + the signal when interrupted by SIGINT, SIGTERM, SIGHUP or SIGQUIT\n";
}

}  // namespace torvik
