#include "harness/harness.hpp"

#include "harness/harness_settings.hpp"
#include "base/interrupt.hpp"
#include "harness/explore.hpp"
#include "harness/listing.hpp"
#include "harness/run_plan.hpp"
#include "harness/options.hpp"
#include "base/process_setup.hpp"
#include "harness/reporter.hpp"
#include "harness/runner.hpp"
#include "harness/selection.hpp"

#include <exception>
#include <unistd.h>

namespace torvik {

namespace {

constexpr int exit_passed = 0;
constexpr int exit_failed = 101;
constexpr int exit_usage = 2;

void write_to(int fd, std::string_view text) {
    (void)write_all(fd, text);  // a closed terminal changes nothing about the outcome
}

bool use_color(ColorWhen when, int out_fd) {
    switch (when) {
    case ColorWhen::always: return true;
    case ColorWhen::never: return false;
    case ColorWhen::automatic: break;
    }
    return ::isatty(out_fd) == 1;
}

int run(std::span<const std::string> args, std::span<const CaseRegistration> cases,
        const About& about, const HarnessSettings& settings, const HarnessStreams& streams) {
    const std::string program = args.empty() ? "torvik" : args.front();
    const auto parsed = parse_options(args.empty() ? args : args.subspan(1));
    if (const auto* problem = std::get_if<UsageError>(&parsed)) {
        write_to(streams.err_fd(), "error: " + problem->message + "\n" + usage_line(program) +
                                       "\nTry '" + program + " --help' for more information.\n");
        return exit_usage;
    }
    const Options& options = std::get<Options>(parsed);
    if (options.help) {
        write_to(streams.out_fd(), help_text(program) + "\n" + version_text(about));
        return exit_passed;
    }
    if (options.version) {
        write_to(streams.out_fd(), version_text(about));
        return exit_passed;
    }

    const auto selected = select_cases(cases, options);
    if (options.list) {
        write_to(streams.out_fd(), listing(selected, options.format));
        return exit_passed;
    }

    const int out_fd = streams.out_fd();
    const int err_fd = streams.err_fd();
    const ReportSettings report_settings{.format = options.format,
                                         .color = use_color(options.color, out_fd),
                                         .show_output = options.show_output,
                                         .suite_name = program.substr(program.find_last_of('/') + 1),
                                         .about = about};
    const RunSettings run_settings{
        .capture = options.capture,
        .long_running_after = settings.long_running_after,
        .notify = [err_fd](std::string_view line) { write_to(err_fd, std::string(line) + "\n"); },
        .plim_path = about.plim_path,
    };
    if (options.explore)
        return explore(selected, options, program, report_settings, run_settings,
                       {.out = [out_fd](std::string_view text) { write_to(out_fd, text); },
                        .err = [err_fd](std::string_view text) { write_to(err_fd, text); },
                        .err_is_terminal = ::isatty(err_fd) == 1});
    current_run_plan().seed = options.seed;  // --seed alone replays that one schedule
    const auto reporter = make_reporter(report_settings, [out_fd](std::string_view text) { write_to(out_fd, text); });
    const SuiteCounts counts = run_suite(selected, run_settings, *reporter);
    return counts.failed == 0 ? exit_passed : exit_failed;
}

}  // namespace

int harness_main_with(std::span<const std::string> args, std::span<const CaseRegistration> cases,
                      const About& about, const HarnessSettings& settings) {
    const HarnessStreams streams = prepare_process();
    interrupt::install(streams.err_fd());
    try {
        return run(args, cases, about, settings, streams);
    } catch (const std::exception& error) {
        // Out of memory in the harness's own code, say: never a pass.
        write_to(streams.err_fd(), std::string("error: the harness failed: ") + error.what() + "\n");
        return exit_failed;
    }
}

int harness_main(std::span<const std::string> args, std::span<const CaseRegistration> cases,
                 const About& about) {
    return harness_main_with(args, cases, about, HarnessSettings{});
}

}  // namespace torvik
