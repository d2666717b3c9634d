// Options: the harness's own command line, `[OPTIONS] [FILTER...]`, and its parser.
// parse_options reads the arguments after the program name in order; --help, --version, or
// the first problem found, ends the reading. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvik {

enum class ReportFormat { pretty, terse, json, junit };
enum class ColorWhen { automatic, always, never };
// Which cases run as to their ignore flag: only the others, only the ignored ones, or both.
enum class IgnoredCases { leave_out, only, include };

// A report written to a file beside the one on standard output (--output, TORVIK_OUTPUT).
struct OutputFile {
    ReportFormat format = ReportFormat::junit;  // junit or json
    std::string path;
};

struct Options {
    std::vector<std::string> filters;  // a case runs when its name contains any one
    bool exact = false;                // a filter must equal the whole name
    std::vector<std::string> skip;     // a case whose name contains one of these is left out
    bool list = false;
    IgnoredCases ignored = IgnoredCases::leave_out;
    bool capture = true;
    bool show_output = false;
    ReportFormat format = ReportFormat::pretty;
    ColorWhen color = ColorWhen::automatic;
    bool help = false;
    // Exploration: run the case this many times, each under a schedule drawn from a seed.
    std::optional<std::uint64_t> explore;
    // With explore: the exploration's base seed; alone: replay the one schedule of this seed.
    std::optional<std::uint64_t> seed;
    unsigned jobs = 1;        // explorations spread over this many processes
    bool jobs_given = false;  // -j was on the command line: it needs --explore
    bool jobs_auto = false;   // --jobs auto: the exploration chooses how many (jobs: the CPUs)
    // A passing run with warnings fails (also TORVIK_STRICT in the environment).
    bool strict = false;
    // --output FORMAT:PATH (TORVIK_OUTPUT when not given).
    std::optional<OutputFile> output;
    bool explore_worker = false;  // one of those processes (not in --help)
    bool version = false;
};

// A command line that cannot be used: the problem, naming the option or value at fault.
struct UsageError {
    std::string message;
};

// The name of a format, as --format takes it; the format of a name, none for another name.
std::string_view format_name(ReportFormat format);
std::optional<ReportFormat> format_named(std::string_view name);

// args: the arguments after the program name.
std::variant<Options, UsageError> parse_options(std::span<const std::string> args);

// TORVIK_STRICT's value (none: it is not set): off for 0, false, no, off or the empty value,
// on for 1, true, yes or on, in any case; anything else is a problem naming the variable and
// its value.
inline constexpr std::string_view strict_variable = "TORVIK_STRICT";
std::variant<bool, UsageError> strict_setting(std::optional<std::string_view> value);

// An output file's value, FORMAT:PATH with FORMAT junit or json and PATH not empty; a problem
// naming `source` (the option or the variable) and the value otherwise.
inline constexpr std::string_view output_variable = "TORVIK_OUTPUT";
std::variant<OutputFile, UsageError> output_setting(std::string_view value,
                                                    std::string_view source);

// "usage: <program> [OPTIONS] [FILTER...]"
std::string usage_line(std::string_view program);
// The usage line, every option and the exit statuses.
std::string help_text(std::string_view program);

}  // namespace torvik
