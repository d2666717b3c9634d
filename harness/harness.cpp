#include "harness/harness.hpp"

#include "base/interrupt.hpp"
#include "base/leftovers.hpp"
#include "base/process_setup.hpp"
#include "base/quoted.hpp"
#include "harness/color.hpp"
#include "harness/harness_settings.hpp"
#include "harness/interruptible_reporter.hpp"
#include "harness/listing.hpp"
#include "harness/options.hpp"
#include "harness/report_output.hpp"
#include "harness/reporter.hpp"
#include "harness/runner.hpp"
#include "harness/selection.hpp"
#include "process/strays.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace torvik {

namespace {

constexpr int exit_passed = 0;
constexpr int exit_failed = 101;
constexpr int exit_usage = 2;

void write_to(int fd, std::string_view text) {
    (void)write_all(fd, text);  // a closed terminal changes nothing about the outcome
}

void say_unwritten(const ReportOutput& output, const Error& error, int err_fd) {
    write_to(err_fd, "error: cannot write to " + output.name() + ": " + error.render() + "\n");
}

// The exit status once the outputs are closed: a failure when one of them was not written.
int ends_written(ReportOutput& output, int exit_code, int err_fd, ReportOutput* file = nullptr) {
    bool written = true;
    for (ReportOutput* each : {file, &output})
        if (each != nullptr)
            if (const std::optional<Error> error = each->finish()) {
                say_unwritten(*each, *error, err_fd);
                written = false;
            }
    return written ? exit_code : exit_failed;
}

// The output file as --output gives it, else as TORVIK_OUTPUT does (not set or empty: none).
// A worker of an exploration takes only its command line's: its coordinator writes the file.
std::variant<std::optional<OutputFile>, UsageError> output_file(const Options& options) {
    if (options.output || options.explore_worker) return options.output;
    const char* value = std::getenv(std::string(output_variable).c_str());
    if (value == nullptr || *value == '\0') return std::optional<OutputFile>();
    const auto setting = output_setting(value, output_variable);
    const auto* file = std::get_if<OutputFile>(&setting);
    if (file == nullptr) return std::get<UsageError>(setting);
    return std::optional<OutputFile>(*file);
}

// TORVIK_STRICT as strict_setting reads it.
std::variant<bool, UsageError> strict_from_environment() {
    const char* value = std::getenv(std::string(strict_variable).c_str());
    return strict_setting(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// --help, --version and --list: answered without a run; none for options that ask for a run.
std::optional<int> answer(const Options& options, const std::string& program, const About& about,
                          std::span<const SelectedCase> selected, ReportOutput& output,
                          int err_fd) {
    if (options.help) {
        output.write(help_text(program) + "\n" + version_text(about));
    } else if (options.version) {
        output.write(version_text(about));
    } else if (options.list) {
        if (const std::optional<std::string> refused = listing_refused(options.format)) {
            write_to(err_fd, "error: " + *refused + "\n");
            return exit_usage;
        }
        output.write(listing(selected, options.format));
    } else {
        return std::nullopt;
    }
    return ends_written(output, exit_passed, err_fd);
}

// What a run takes from the environment beside its options: TORVIK_STRICT and the output file.
struct RunEnvironment {
    bool strict = false;
    std::optional<OutputFile> file;
};

// Only a run reads these: a value that makes no sense is a usage error of one line, and so is
// --explore in a program that has no exploration.
std::variant<RunEnvironment, UsageError> run_environment(const Options& options,
                                                         ExplorationEntry explore) {
    if (options.explore && explore == nullptr)
        return UsageError{"option --explore: this program has no exploration"};
    const auto strict = strict_from_environment();
    if (const auto* problem = std::get_if<UsageError>(&strict)) return *problem;
    const auto file = output_file(options);
    if (const auto* problem = std::get_if<UsageError>(&file)) return *problem;
    return RunEnvironment{options.strict || std::get<bool>(strict),
                          std::get<std::optional<OutputFile>>(file)};
}

// Makes the output file empty before the run, so that no report of an earlier run is left
// there; false, with a line on stderr, for a file that cannot be made (the run stops then).
bool open_output_file(const OutputFile& file, Fd& fd, std::optional<ReportOutput>& output,
                      int err_fd) {
    fd = Fd(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    const std::optional<Error> not_made =
        fd.valid() ? std::nullopt : std::optional<Error>(Error::last_os());
    output.emplace(fd, "the output file " + quoted_form(file.path));
    if (not_made) say_unwritten(*output, *not_made, err_fd);
    return !not_made;
}

ReportSettings report_settings_for(const Options& options, const std::string& program,
                                   const About& about, const HarnessStreams& streams,
                                   const std::optional<OutputFile>& file, ReportOutput* file_out) {
    ReportSettings report{.format = options.format,
                          .color = use_color(options.color, ::isatty(streams.out_fd()) == 1,
                                             ColorEnvironment::from_process()),
                          .show_output = options.show_output,
                          .suite_name = program.substr(program.find_last_of('/') + 1),
                          .about = about,
                          .program = program,
                          .file = std::nullopt};
    if (file)
        report.file =
            ReportFile{file->format, [file_out](std::string_view text) { file_out->write(text); }};
    return report;
}

RunSettings run_settings_for(const Options& options, const HarnessSettings& settings,
                             const About& about, bool strict, int err_fd) {
    return {
        .capture = options.capture,
        .long_running_after = settings.long_running_after,
        .notify = [err_fd](std::string_view line) { write_to(err_fd, std::string(line) + "\n"); },
        .plim_path = about.plim_path,
        .strict = strict,
        .plan = {.seed = options.seed},  // --seed alone replays that one schedule
    };
}

ExploreStreams explore_streams(const ReportSink& out, int err_fd) {
    return {.out = out,
            .err = [err_fd](std::string_view text) { write_to(err_fd, text); },
            .err_is_terminal = ::isatty(err_fd) == 1};
}

struct StdoutReport {
    const ReportSink& out;
    ReportOutput& output;
};

// Runs the selected cases in this process. Stdout's report and the file's (with file_out) are
// made apart, so that an interrupt ends each on its own output.
SuiteCounts run_reported(std::span<const SelectedCase> selected, const RunSettings& run,
                         const ReportSettings& settings, StdoutReport stdout_report,
                         ReportOutput* file_out) {
    ReportSettings stdout_settings = settings;
    stdout_settings.file.reset();
    const auto to_stdout = make_reporter(stdout_settings, stdout_report.out);
    const auto to_file = make_file_reporter(settings);
    std::vector<OutputReport> reports{{*to_stdout, stdout_report.output}};
    if (to_file) reports.push_back({*to_file, *file_out});
    InterruptibleReporter reporter(std::move(reports));
    return run_suite(selected, run, reporter);
}

int run(std::span<const std::string> args, std::span<const CaseRegistration> cases,
        const About& about, const HarnessSettings& settings, ExplorationEntry explore,
        HarnessStreams& streams) {
    const std::string program = args.empty() ? "torvik" : args.front();
    const auto parsed = parse_options(args.empty() ? args : args.subspan(1));
    if (const auto* problem = std::get_if<UsageError>(&parsed)) {
        write_to(streams.err_fd(), "error: " + problem->message + "\n" + usage_line(program) +
                                       "\nTry '" + program + " --help' for more information.\n");
        return exit_usage;
    }
    const Options& options = std::get<Options>(parsed);
    const int err_fd = streams.err_fd();
    ReportOutput output(streams.out, "standard output");
    const auto selected = select_cases(cases, options);
    if (const std::optional<int> answered =
            answer(options, program, about, selected, output, err_fd))
        return *answered;
    const auto environment = run_environment(options, explore);
    if (const auto* problem = std::get_if<UsageError>(&environment)) {
        write_to(err_fd, "error: " + problem->message + "\n");
        return exit_usage;
    }
    const auto& [strict, file] = std::get<RunEnvironment>(environment);
    Fd file_fd;
    std::optional<ReportOutput> file_output;
    if (file && !open_output_file(*file, file_fd, file_output, err_fd)) return exit_failed;
    ReportOutput* const file_out = file_output ? &*file_output : nullptr;
    const ReportSettings report_settings =
        report_settings_for(options, program, about, streams, file, file_out);
    const RunSettings run_settings = run_settings_for(options, settings, about, strict, err_fd);
    const ReportSink out = [&output](std::string_view text) { output.write(text); };
    if (const std::optional<std::string> unmatched = unmatched_filters(cases, options))
        write_to(err_fd, *unmatched + "\n");
    if (options.explore) {
        const int verdict = explore({.selected = selected,
                                     .options = options,
                                     .program = program,
                                     .report = report_settings,
                                     .run = run_settings,
                                     .streams = explore_streams(out, err_fd),
                                     .outputs = {.out = output, .file = file_out}});
        return ends_written(output, verdict, err_fd, file_out);
    }
    const SuiteCounts counts = run_reported(selected, run_settings, report_settings,
                                            {.out = out, .output = output}, file_out);
    return ends_written(output, counts.failed == 0 ? exit_passed : exit_failed, err_fd, file_out);
}

}  // namespace

int harness_main_with(std::span<const std::string> args, std::span<const CaseRegistration> cases,
                      const About& about, const HarnessSettings& settings,
                      ExplorationEntry explore) {
    interrupt::reserve_descriptor();  // before the harness's own: a removal can always have it
    HarnessStreams streams = prepare_process();
    interrupt::install(streams.err_fd());
    // What the calls start comes back here when it leaves their groups (see process/strays).
    (void)become_subreaper();
    // What a torvik that was killed left here (its keeper was killed with it, or not there),
    // and from now on what this one makes, should it be killed.
    leftovers::keep_ledgers(leftovers::temp_dir());
    if (const leftovers::Swept swept = leftovers::sweep(leftovers::temp_dir()); !swept.empty())
        write_to(streams.err_fd(),
                 "torvik: removed what an earlier run left: " + leftovers::describe(swept) + "\n");
    int exit_code = exit_failed;
    try {
        exit_code = run(args, cases, about, settings, explore, streams);
    } catch (const std::exception& error) {
        // Out of memory in the harness's own code, say: never a pass.
        write_to(streams.err_fd(),
                 std::string("error: the harness failed: ") + error.what() + "\n");
    }
    // Whatever a case could not end after its calls ends with the run.
    try {
        for (const std::string& warning : stray_warnings("run", end_strays()))
            write_to(streams.err_fd(), "torvik: warning: " + warning + "\n");
    } catch (const std::exception&) {
        // Out of memory: what is left is killed and reaped all the same, or outlives the run.
    }
    // An interrupt that came as the run ended has the last word.
    interrupt::close_registry();
    return exit_code;
}

int harness_main(std::span<const std::string> args, std::span<const CaseRegistration> cases,
                 const About& about, ExplorationEntry explore) {
    return harness_main_with(args, cases, about, HarnessSettings{}, explore);
}

}  // namespace torvik
