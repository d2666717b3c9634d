#include "explore/explore.hpp"

#include "base/decimal.hpp"
#include "base/fd.hpp"
#include "explore/coverage.hpp"
#include "explore/interrupt_report.hpp"
#include "explore/progress.hpp"
#include "explore/run_status.hpp"
#include "explore/shard.hpp"
#include "explore/summary.hpp"
#include "explore/worker_limits.hpp"
#include "explore/worker_pool.hpp"
#include "harness/text_reporter.hpp"
#include "process/strays.hpp"
#include "scenario/call_holds.hpp"
#include "scenario/exactly_once.hpp"
#include "scenario/hold_summary.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <variant>
#include <vector>

namespace torvik {

namespace {

using Clock = std::chrono::steady_clock;

// A worker writes a line per run on its side channel (status_line).
constexpr int status_fd = 3;

constexpr int exit_passed = 0;
constexpr int exit_failed = 101;
constexpr int exit_usage = 2;

// Where a coordinator hands its workers what its learning run learnt (learned_json).
constexpr const char* learned_variable = "TORVIK_EXPLORE_LEARNED";

// How long a worker may go without ending a run before it is stuck: the longest a run of the
// case may take, or TORVIK_LONGEST_RUN_MS milliseconds in its place (for the tests of a stuck
// worker); a value that is no positive count is a usage error.
std::variant<WorkerPool::Clock::duration, std::string> longest_run_bound() {
    constexpr const char* name = "TORVIK_LONGEST_RUN_MS";
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return longest_run();
    const auto milliseconds = parse_decimal<std::uint32_t>(text);
    if (!milliseconds || *milliseconds == 0)
        return std::string("invalid ") + name + "=\"" + text +
               "\" (expected a positive number of milliseconds)";
    return std::chrono::milliseconds(*milliseconds);
}

// The one run's report as the whole exploration's: its start and its duration. The text
// formats' head was written before the runs (explore), so it is left out here.
void report_one(const CaseRegistration& registration, const CaseResult& result, ExploredRun run,
                const ReportSettings& settings, const ReportSink& out,
                std::chrono::system_clock::time_point started_at, Clock::duration took) {
    const auto reporter = make_reporter(settings, out);
    reporter->suite_started({1, started_at, true});
    reporter->case_started({registration});
    reporter->case_finished({registration, result, run});
    SuiteCounts counts;
    ++(result.status == CaseStatus::ok ? counts.passed : counts.failed);
    reporter->suite_finished({counts, took, {}});
}

// What one exploration is: its case, its shard and seed, and how it runs and reports.
struct Exploration {
    const CaseRegistration& registration;
    const Options& options;
    Shard shard;
    std::uint64_t base_seed;
    const std::string& program;
    const ReportSettings& report;
    const ExploreStreams& streams;
    std::vector<std::string> warnings;  // exploration_warnings
    bool strict;
    InterruptReport* interrupt_report;  // none in a worker: its coordinator reports

    SummaryContext summary_context() const {
        return {*options.explore,          shard,    base_seed, program,
                report.about.record_names, warnings, strict};
    }
    // The runs so far, for the report that an interrupt leaves.
    void counted(const Tally& tally) const {
        if (interrupt_report) interrupt_report->count(explored_line(tally, summary_context()));
    }
    // The exploration's own report is written from here.
    void reporting() const {
        if (interrupt_report) interrupt_report->end();
    }
};

// The exploration's own warnings join the shown run's, whose report stands for the
// exploration's; under --strict they fail it (as runner's strict check fails a run).
void add_exploration_warnings(CaseResult& shown, const Exploration& exploration) {
    const std::vector<std::string>& warnings = exploration.warnings;
    shown.record.warnings.insert(shown.record.warnings.end(), warnings.begin(), warnings.end());
    if (!exploration.summary_context().fails_strict() || shown.status != CaseStatus::ok) return;
    std::string message = "the exploration passed with " + std::to_string(warnings.size()) +
                          (warnings.size() == 1 ? " warning" : " warnings") +
                          ", and --strict (or TORVIK_STRICT) makes a warning fail:";
    for (const std::string& warning : warnings) message += "\n  warning: " + warning;
    const CaseRegistration& registration = exploration.registration;
    shown.status = CaseStatus::failed;
    shown.replayable = false;  // no run failed: no seed replays this failure
    shown.failure = FailureDetails{std::move(message), std::string(registration.source_path),
                                   registration.start_line, registration.start_col};
}

// What the exploration learns of a run: its verdict, outcome, warnings and holds, and of a
// failure that came before its schedule changed anything, what it was and when.
RunStatus run_status(std::uint64_t seed, const CaseResult& result) {
    RunStatus status{.seed = seed,
                     .verdict = result.status == CaseStatus::ok ? RunVerdict::ok
                                : result.replayable             ? RunVerdict::failed
                                                                : RunVerdict::unrun,
                     .outcome = result.record.outcome,
                     .warnings = result.record.warnings,
                     .holds = std::nullopt,
                     .before_schedule = std::nullopt};
    if (const HoldSummary* holds = hold_summary(result.record)) status.holds = *holds;
    const ScheduleEffects* effects = schedule_effects(result.record);
    if (effects && status.verdict == RunVerdict::failed && result.failure &&
        failed_before_schedule(*effects)) {
        const std::string& message = result.failure->message;
        status.before_schedule = {message.substr(0, message.find('\n')), *effects->failed_at};
    }
    return status;
}

// A shown failure that came before its schedule changed anything says so, and offers its seed
// as a replay that may pass, not as a race to replay (the JUnit report's failure offers none).
void tell_before_schedule(CaseResult& shown, const RunStatus& status,
                          const Exploration& exploration) {
    if (!status.before_schedule || !shown.failure) return;
    shown.failure->message +=
        "\n" + before_schedule_words(*status.before_schedule, status.seed, exploration.program);
    shown.replayable = false;
}

// The summary where the format puts it: a JSON line, the text after the report, or for junit,
// whose standard output is one document, on standard error; and its line in a json output
// file (--output json:PATH) too (a junit one has none).
void write_summary(const Tally& tally, const Exploration& exploration,
                   const ExploreProgress& progress) {
    const SummaryContext context = exploration.summary_context();
    const ExploreStreams& streams = exploration.streams;
    const ReportSettings& report = exploration.report;
    if (report.format == ReportFormat::json)
        streams.out(summary_json(tally, context, progress));
    else
        (report.format == ReportFormat::junit ? streams.err
                                              : streams.out)(summary(tally, context, progress));
    if (report.file && report.file->format == ReportFormat::json)
        report.file->sink(summary_json(tally, context, progress));
}

// What a worker's coordinator learnt for it; none for a process that is no worker, or when
// nothing was handed (the coordinator had nothing to aim, or is of another make: the worker
// then learns in its own first run).
std::optional<LearnedHolds> handed_learning(const Options& options) {
    if (!options.explore_worker) return std::nullopt;
    const char* text = std::getenv(learned_variable);
    return text == nullptr ? std::nullopt : parse_learned(text);
}

// The seeds of the shard's runs. The first run of each shard learns the hold points, and the
// runs after it are aimed; a worker that was handed what its coordinator learnt aims from its
// first run on.
SeedPlan seed_plan(const Exploration& exploration, const std::optional<LearnedHolds>& handed) {
    SeedPlan seeds(exploration.base_seed, handed ? handed->learning_runs : exploration.shard.total,
                   *exploration.options.explore, holds_here().available);
    if (handed) seeds.learn(handed->points);
    return seeds;
}

// The first run position of this shard's: a learning run that the coordinator made is not made
// again.
std::uint64_t first_position(const Shard& shard, const std::optional<LearnedHolds>& handed) {
    const bool learnt = handed && shard.index < handed->learning_runs;
    return learnt ? shard.index + shard.total : shard.index;
}

// The runs of this process: those of its shard, one after another, until one fails.
int explore_here(const Exploration& exploration, const RunSettings& run) {
    const Options& options = exploration.options;
    const auto begin = Clock::now();
    const auto started_at = std::chrono::system_clock::now();
    Tally tally;
    ExploreProgress progress(shard_runs(*options.explore, exploration.shard),
                             exploration.streams.err_is_terminal, exploration.streams.err);
    const std::optional<LearnedHolds> handed = handed_learning(options);
    SeedPlan seeds = seed_plan(exploration, handed);
    std::optional<CaseResult> shown;
    std::uint64_t shown_index = 0;
    RunSettings settings = run;
    for (std::uint64_t index = first_position(exploration.shard, handed); index < *options.explore;
         index += exploration.shard.total) {
        settings.plan.seed = seeds.seed(index);
        CaseResult result = run_case(exploration.registration, settings);
        const RunStatus status = run_status(*settings.plan.seed, result);
        tell_before_schedule(result, status, exploration);
        tally.add(status);
        exploration.counted(tally);
        if (tally.coverage.learned()) seeds.learn(*tally.coverage.learned());
        if (options.explore_worker)  // a parent that has gone learns nothing
            (void)write_all(status_fd, status_line(status));
        else
            progress.run_ended(status.verdict == RunVerdict::ok);
        shown = std::move(result);
        shown_index = index;
        if (status.verdict != RunVerdict::ok) break;
    }
    progress.finish();
    if (shown) add_exploration_warnings(*shown, exploration);
    // A worker's exit agrees with its report (101, a verdict to the pool, when --strict fails
    // its shown run for the exploration's warning); the coordinator judges the exploration by
    // the status lines and its own warnings.
    const bool all_passed = exploration_passed(tally, exploration.summary_context());
    exploration.reporting();
    if (shown)
        report_one(exploration.registration, *shown, {shown_index + 1, *options.explore},
                   exploration.report, exploration.streams.out, started_at, Clock::now() - begin);
    if (!options.explore_worker) write_summary(tally, exploration, progress);
    return all_passed ? exit_passed : exit_failed;
}

std::string self_path() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) return {};
    path.resize(static_cast<std::size_t>(length));
    return path;
}

// Where worker `job` writes its output file, in its TMPDIR: the coordinator copies the shown
// worker's to its own.
std::filesystem::path worker_output_file(const std::filesystem::path& tmpdir) {
    return tmpdir / "torvik-output-file";
}

Result<std::string> read_output_file(const std::filesystem::path& path) {
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return Error::last_os();
    return read_to_end(file.get());
}

// The command of worker `job`: a shard of this process's shard, reporting in the same format
// (and to an output file of the same format), with its homes in `tmpdir`, and handed what the
// learning run learnt.
Command worker_command(const Exploration& exploration, unsigned job,
                       const std::filesystem::path& tmpdir, const LearnedHolds* learned) {
    const Options& options = exploration.options;
    const Shard shard = exploration.shard;
    const std::string total = std::to_string(shard.total * options.jobs);
    const std::string index = std::to_string(shard.index + shard.total * job);
    Command command{
        .program = self_path(),
        .args = {"--exact", std::string(exploration.registration.name), "--explore",
                 std::to_string(*options.explore), "--seed", std::to_string(exploration.base_seed),
                 "--format", std::string(format_name(exploration.report.format)), "--color",
                 exploration.report.color ? "always" : "never", "--explore-worker"},
        .env = {{"TEST_TOTAL_SHARDS", total},
                {"TEST_SHARD_INDEX", index},
                {"GTEST_TOTAL_SHARDS", total},
                {"GTEST_SHARD_INDEX", index},
                {"TMPDIR", tmpdir.string()}},
    };
    if (learned != nullptr) command.env.emplace_back(learned_variable, learned_json(*learned));
    if (exploration.strict) command.args.emplace_back("--strict");
    if (!options.capture) command.args.emplace_back("--nocapture");
    if (exploration.report.show_output) command.args.emplace_back("--show-output");
    if (const auto& file = exploration.report.file)
        command.args.push_back("--output=" + std::string(format_name(file->format)) + ":" +
                               worker_output_file(tmpdir).string());
    return command;
}

// The workers of an exploration, with the TMPDIRs they keep their homes in: each worker's lies
// in a directory that this process owns, so that what a worker that dies leaves there is
// removed with it here, once the pool has reaped the workers (the pool goes first).
struct Workers {
    WorkerDirs dirs;
    std::vector<std::filesystem::path> output_files;
    WorkerPool pool;
};

// Starts options.jobs workers; none, with a line on stderr, when one cannot start.
std::optional<Workers> start_workers(const Exploration& exploration, const LearnedHolds* learned,
                                     WorkerPool::Clock::duration longest) {
    const ReportSink& err = exploration.streams.err;
    Result<WorkerDirs> dirs = WorkerDirs::create();
    if (!dirs.ok()) {
        err("error: cannot start the exploration workers: " + dirs.error().render() + "\n");
        return std::nullopt;
    }
    std::vector<Command> commands;
    std::vector<std::filesystem::path> output_files;
    for (unsigned job = 0; job < exploration.options.jobs; ++job) {
        const Result<std::filesystem::path> tmpdir = dirs.value().for_worker(job + 1);
        if (!tmpdir.ok()) {
            err("error: cannot start an exploration worker: " + tmpdir.error().render() + "\n");
            return std::nullopt;
        }
        commands.push_back(worker_command(exploration, job, tmpdir.value(), learned));
        output_files.push_back(worker_output_file(tmpdir.value()));
    }
    Result<WorkerPool> pool = WorkerPool::start(std::move(commands), err, longest);
    if (!pool.ok()) {
        err("error: cannot start an exploration worker: " + pool.error().render() + "\n");
        return std::nullopt;
    }
    return Workers{std::move(dirs).value(), std::move(output_files), std::move(pool).value()};
}

// The report of the worker shown, on stdout and in the output file.
void show_worker(const Exploration& exploration, const Workers& workers, std::size_t shown) {
    exploration.streams.out(workers.pool.report(shown));
    const auto& file = exploration.report.file;
    if (!file) return;
    const Result<std::string> report = read_output_file(workers.output_files[shown]);
    if (report.ok())
        file->sink(report.value());
    else  // a worker that died before its report: the file says no more than stdout
        exploration.streams.err(
            "error: the output file of the worker shown: " + report.error().render() + "\n");
}

// What the coordinator makes of its workers' status lines: the tally, the progress, the worker
// whose report is shown (the first that failed, else the first with runs).
struct Coordination {
    Tally tally;
    ExploreProgress progress;
    std::optional<std::size_t> failing;
    std::optional<std::size_t> first_with_runs;

    void status(WorkerPool& pool, std::size_t worker, std::string_view line) {
        const std::optional<RunStatus> status = parse_status_line(line);
        if (!status) return;
        tally.add(*status);
        if (!first_with_runs) first_with_runs = worker;
        const bool passed = status->verdict == RunVerdict::ok;
        // The first failure ends the exploration: the others end their runs.
        if (!passed && !failing) {
            failing = worker;
            pool.end_all_but(worker);
        }
        progress.run_ended(passed);
    }
    std::optional<std::size_t> shown() const { return failing ? failing : first_with_runs; }
};

// The shard's learning run, made by the coordinator before it starts the workers, and what it
// learnt for them.
struct LearningRun {
    CaseResult result;
    std::uint64_t index;
    bool passed;
    LearnedHolds learned;
};

// One learning run per shard, however many workers it has: made here, it hands every worker
// the hold points, so that each worker's runs are aimed from its first. None when the plan
// aims nothing (no holds, or no run after the learning one).
std::optional<LearningRun> learn_here(const Exploration& exploration, const RunSettings& run,
                                      Coordination& coordination) {
    const SeedPlan seeds = seed_plan(exploration, std::nullopt);
    if (!seeds.aims()) return std::nullopt;
    RunSettings settings = run;
    const std::uint64_t index = exploration.shard.index;
    settings.plan.seed = seeds.seed(index);
    CaseResult result = run_case(exploration.registration, settings);
    const RunStatus status = run_status(*settings.plan.seed, result);
    tell_before_schedule(result, status, exploration);
    coordination.tally.add(status);
    exploration.counted(coordination.tally);
    const bool passed = status.verdict == RunVerdict::ok;
    coordination.progress.run_ended(passed);
    // A run that learnt no point hands none: the workers' runs draw their seeds' schedules.
    LearnedHolds learned{
        .learning_runs = exploration.shard.total,
        .points = status.holds ? status.holds->points : std::vector<CallHoldPoints>()};
    return LearningRun{std::move(result), index, passed, std::move(learned)};
}

// Reads the workers' status lines until they have all ended; the problems of the workers lost.
std::vector<std::string> coordinate(const Exploration& exploration, Workers& workers,
                                    Coordination& coordination) {
    WorkerPool& pool = workers.pool;
    pool.pump([&](std::size_t worker, std::string_view line) {
        coordination.status(pool, worker, line);
        exploration.counted(coordination.tally);
    });
    std::vector<std::string> lost = pool.reap();
    coordination.progress.finish();
    for (const std::string& problem : lost) exploration.streams.err("error: " + problem + "\n");
    // A worker that died could not end its calls: they came back here (this process is their
    // subreaper) and end now; its homes go with the workers' directory.
    for (const std::string& warning : stray_warnings("exploration worker's end", end_strays()))
        exploration.streams.err("warning: " + warning + "\n");
    return lost;
}

// The runs spread over options.jobs copies of this executable, each a shard of this shard,
// after the learning run made here; a worker that ends no run for longer than `longest` is
// stuck, and ends the exploration.
int explore_in_workers(const Exploration& exploration, const RunSettings& run,
                       WorkerPool::Clock::duration longest) {
    const ExploreStreams& streams = exploration.streams;
    const auto begin = Clock::now();
    const auto started_at = std::chrono::system_clock::now();
    Coordination coordination{
        .tally = {},
        .progress = ExploreProgress(shard_runs(*exploration.options.explore, exploration.shard),
                                    streams.err_is_terminal, streams.err),
        .failing = std::nullopt,
        .first_with_runs = std::nullopt};
    std::optional<LearningRun> learning = learn_here(exploration, run, coordination);
    std::vector<std::string> lost;
    if (!learning || learning->passed) {
        std::optional<Workers> workers =
            start_workers(exploration, learning ? &learning->learned : nullptr, longest);
        if (!workers) return exit_failed;
        lost = coordinate(exploration, *workers, coordination);
        exploration.reporting();
        if (const auto shown = coordination.shown()) show_worker(exploration, *workers, *shown);
    } else {  // a failing learning run ends the exploration
        coordination.progress.finish();
        exploration.reporting();
    }
    if (learning && !coordination.shown()) {  // it failed, or no worker had a run
        add_exploration_warnings(learning->result, exploration);
        report_one(exploration.registration, learning->result,
                   {learning->index + 1, *exploration.options.explore}, exploration.report,
                   streams.out, started_at, Clock::now() - begin);
    }
    write_summary(coordination.tally, exploration, coordination.progress);
    // A worker that ended otherwise than by its verdict lost its runs: never a pass.
    const bool passed = exploration_passed(coordination.tally, exploration.summary_context());
    return passed && lost.empty() ? exit_passed : exit_failed;
}

std::uint64_t default_base_seed(const Shard& shard) {
    // Shards must agree on the seeds without being told: a fixed base. Otherwise a fresh one.
    if (shard.total > 1) return 0;
    return std::random_device{}() ^
           static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

const CaseRegistration* first_to_run(std::span<const SelectedCase> selected) {
    for (const SelectedCase& entry : selected)
        if (entry.disposition == Disposition::run) return entry.registration;
    return nullptr;
}

// The options of the workers (worker_limits.hpp), with a note when an asked --jobs N is capped.
// More workers than the CPUs carry starve the case's fixed waits, and a correct plim then fails;
// under auto, as many as they carry, each with a few runs.
Options workers_options(const Options& options, const Shard& shard, const ReportSink& err) {
    Options capped = options;
    capped.jobs = options.jobs_auto ? auto_jobs(shard_runs(*options.explore, shard), usable_cpus())
                                    : capped_jobs(options.jobs, usable_cpus());
    if (!options.jobs_auto && capped.jobs < options.jobs)
        err("note: --jobs " + std::to_string(options.jobs) + " capped to " +
            std::to_string(capped.jobs) +
            ", the workers that the CPUs this process may use keep on time\n");
    return capped;
}

// What the environment sets for an exploration: its shard, and for a coordinator how long a
// worker may go without ending a run; the usage error's words for a value that makes no sense.
struct EnvironmentSettings {
    Shard shard;
    WorkerPool::Clock::duration longest = WorkerPool::unbounded;
};

std::variant<EnvironmentSettings, std::string> settings_from_environment(bool coordinates) {
    auto shard = shard_from_environment();
    if (auto* problem = std::get_if<std::string>(&shard)) return std::move(*problem);
    EnvironmentSettings settings{.shard = std::get<Shard>(shard)};
    if (!coordinates) return settings;
    auto longest = longest_run_bound();
    if (auto* problem = std::get_if<std::string>(&longest)) return std::move(*problem);
    settings.longest = std::get<WorkerPool::Clock::duration>(longest);
    return settings;
}

// What the user sees before the runs: the pretty report's head, so that a long exploration
// shows what it runs (the shown run's report, report_one, carries the rest), and a line when
// holds are not available.
void announce(const ExploreRequest& request) {
    if (request.report.format == ReportFormat::pretty)
        request.streams.out(report_head(request.report.about.plim_path, 1));
    if (const HoldsHere& here = holds_here(); !here.available)
        request.streams.err("holds are not available here (" + here.reason +
                            "): exploring with timing schedules alone\n");
}

// The runs of the exploration of `registration`'s case, spread as `spread` says, with the
// report that an interrupt leaves (a worker's coordinator writes that one).
int explore_case(const ExploreRequest& request, const CaseRegistration& registration,
                 const Options& spread, const EnvironmentSettings& environment, bool coordinates) {
    std::optional<InterruptReport> interrupt_report;
    if (!request.options.explore_worker)
        interrupt_report.emplace(request.report, request.outputs, registration);
    const Exploration exploration{
        registration,       spread,
        environment.shard,  request.options.seed.value_or(default_base_seed(environment.shard)),
        request.program,    request.report,
        request.streams,    exploration_warnings(),
        request.run.strict, interrupt_report ? &*interrupt_report : nullptr};
    exploration.counted(Tally{});
    if (coordinates) return explore_in_workers(exploration, request.run, environment.longest);
    return explore_here(exploration, request.run);
}

}  // namespace

std::uint64_t run_seed(std::uint64_t base_seed, std::uint64_t index) {
    // One step of splitmix64 from base_seed mixed with the index: the same seed everywhere,
    // and consecutive indices give unrelated seeds.
    std::uint64_t z = (base_seed ^ (index * 0xD1B54A32D192ED03u)) + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

int explore(const ExploreRequest& request) {
    const Options& options = request.options;
    const ExploreStreams& streams = request.streams;
    const bool coordinates = (options.jobs > 1 || options.jobs_auto) && !options.explore_worker;
    const auto settings = settings_from_environment(coordinates);
    if (const auto* problem = std::get_if<std::string>(&settings)) {
        streams.err("error: " + *problem + "\n");
        return exit_usage;
    }
    const EnvironmentSettings& environment = std::get<EnvironmentSettings>(settings);
    if (environment.shard.from_environment && !options.explore_worker)
        tell_the_shard_is_honoured(streams.err);
    const CaseRegistration* registration = first_to_run(request.selected);
    if (registration == nullptr) {
        streams.out("explore: no case selected\n");
        return exit_passed;
    }
    if (!options.explore_worker) announce(request);
    const Options spread =
        coordinates ? workers_options(options, environment.shard, streams.err) : options;
    return explore_case(request, *registration, spread, environment,
                        coordinates && spread.jobs > 1);
}

}  // namespace torvik
