#include "harness/harness.hpp"

#include "base/interrupt.hpp"
#include "base/leftovers.hpp"
#include "base/process_setup.hpp"
#include "harness/color.hpp"
#include "harness/explore.hpp"
#include "harness/harness_settings.hpp"
#include "harness/listing.hpp"
#include "harness/options.hpp"
#include "harness/reporter.hpp"
#include "harness/runner.hpp"
#include "harness/selection.hpp"
#include "process/strays.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <variant>

namespace torvik {

namespace {

constexpr int exit_passed = 0;
constexpr int exit_failed = 101;
constexpr int exit_usage = 2;

void write_to(int fd, std::string_view text) {
    (void)write_all(fd, text);  // a closed terminal changes nothing about the outcome
}

// The harness's standard output, where the report, the listing or the help goes: a report that
// did not reach it is no pass. Keeps the first error of a write (the writes after it are left
// out) or of the close that ends the output, where some file systems report a failed write.
class ReportOutput {
public:
    explicit ReportOutput(Fd& out) : out_(out) {}

    void write(std::string_view text) {
        if (error_) return;
        if (Status written = write_all(fd(), text); !written.ok()) error_ = written.error();
    }

    // Closes the harness's duplicate of descriptor 1 (1 itself stays open for stdio); gives
    // the first error.
    std::optional<Error> finish() {
        if (out_.valid() && ::close(out_.release()) != 0 && errno != EINTR && !error_)
            error_ = Error::last_os();
        return error_;
    }

private:
    int fd() const { return out_.valid() ? out_.get() : STDOUT_FILENO; }

    Fd& out_;
    std::optional<Error> error_;
};

int ends_written(ReportOutput& output, int exit_code, int err_fd) {
    const std::optional<Error> error = output.finish();
    if (!error) return exit_code;
    write_to(err_fd, "error: cannot write to standard output: " + error->render() + "\n");
    return exit_failed;
}

// TORVIK_STRICT as strict_setting reads it.
std::variant<bool, UsageError> strict_from_environment() {
    const char* value = std::getenv(std::string(strict_variable).c_str());
    return strict_setting(value ? std::optional<std::string_view>(value) : std::nullopt);
}

int run(std::span<const std::string> args, std::span<const CaseRegistration> cases,
        const About& about, const HarnessSettings& settings, HarnessStreams& streams) {
    const std::string program = args.empty() ? "torvik" : args.front();
    const auto parsed = parse_options(args.empty() ? args : args.subspan(1));
    if (const auto* problem = std::get_if<UsageError>(&parsed)) {
        write_to(streams.err_fd(), "error: " + problem->message + "\n" + usage_line(program) +
                                       "\nTry '" + program + " --help' for more information.\n");
        return exit_usage;
    }
    const Options& options = std::get<Options>(parsed);
    const int err_fd = streams.err_fd();
    ReportOutput output(streams.out);
    if (options.help) {
        output.write(help_text(program) + "\n" + version_text(about));
        return ends_written(output, exit_passed, err_fd);
    }
    if (options.version) {
        output.write(version_text(about));
        return ends_written(output, exit_passed, err_fd);
    }

    const auto selected = select_cases(cases, options);
    if (options.list) {
        if (const std::optional<std::string> refused = listing_refused(options.format)) {
            write_to(err_fd, "error: " + *refused + "\n");
            return exit_usage;
        }
        output.write(listing(selected, options.format));
        return ends_written(output, exit_passed, err_fd);
    }

    // Only a run reads it: a word it does not know is a usage error of one line.
    const auto strict_env = strict_from_environment();
    if (const auto* problem = std::get_if<UsageError>(&strict_env)) {
        write_to(err_fd, "error: " + problem->message + "\n");
        return exit_usage;
    }
    const ReportSettings report_settings{
        .format = options.format,
        .color = use_color(options.color, ::isatty(streams.out_fd()) == 1,
                           ColorEnvironment::from_process()),
        .show_output = options.show_output,
        .suite_name = program.substr(program.find_last_of('/') + 1),
        .about = about};
    const RunSettings run_settings{
        .capture = options.capture,
        .long_running_after = settings.long_running_after,
        .notify = [err_fd](std::string_view line) { write_to(err_fd, std::string(line) + "\n"); },
        .plim_path = about.plim_path,
        .strict = options.strict || std::get<bool>(strict_env),
        .plan = {.seed = options.seed},  // --seed alone replays that one schedule
    };
    const ReportSink out = [&output](std::string_view text) { output.write(text); };
    if (const std::optional<std::string> unmatched = unmatched_filters(cases, options))
        write_to(err_fd, *unmatched + "\n");
    if (options.explore) {
        const int verdict =
            explore(selected, options, program, report_settings, run_settings,
                    {.out = out,
                     .err = [err_fd](std::string_view text) { write_to(err_fd, text); },
                     .err_is_terminal = ::isatty(err_fd) == 1});
        return ends_written(output, verdict, err_fd);
    }
    const auto reporter = make_reporter(report_settings, out);
    const SuiteCounts counts = run_suite(selected, run_settings, *reporter);
    return ends_written(output, counts.failed == 0 ? exit_passed : exit_failed, err_fd);
}

}  // namespace

int harness_main_with(std::span<const std::string> args, std::span<const CaseRegistration> cases,
                      const About& about, const HarnessSettings& settings) {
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
        exit_code = run(args, cases, about, settings, streams);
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
                 const About& about) {
    return harness_main_with(args, cases, about, HarnessSettings{});
}

}  // namespace torvik
