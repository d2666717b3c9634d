#include "harness/explore.hpp"

#include "base/decimal.hpp"
#include "base/fd.hpp"
#include "harness/coverage.hpp"
#include "harness/progress.hpp"
#include "harness/text_reporter.hpp"
#include "harness/warning_tally.hpp"
#include "harness/worker_limits.hpp"
#include "harness/worker_pool.hpp"
#include "process/strays.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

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

// A worker writes a line per run on its side channel: "<seed> ok|failed|unrun <outcome or ->"
// (unrun: a failure before the case ran, which its seed would not bring back), then
// the run's hold points, its holds made and its depth (hold_status_fields), then, when the run
// warned, a tab and its warnings (warnings_field).
constexpr int status_fd = 3;
constexpr std::string_view no_outcome = "-";

constexpr int exit_passed = 0;
constexpr int exit_failed = 101;
constexpr int exit_usage = 2;

struct Shard {
    std::uint64_t total = 1;
    std::uint64_t index = 0;  // from 0
    std::uint64_t shown = 0;  // the index as its variable has it, for the summary
    bool from_environment = false;
};

std::string_view env_text(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? std::string_view() : std::string_view(text);
}

// The shard of this process, by the convention test runners share (Bazel's TEST_*, else
// GoogleTest's GTEST_*, else GitLab's CI_NODE_*, whose index counts from 1); a pair that makes
// no sense is a usage error, as with GoogleTest. GitLab sets CI_NODE_TOTAL=1 alone in a job
// that is not parallel: no shard.
std::variant<Shard, std::string> shard_from_environment() {
    const struct {
        const char* total_name;
        const char* index_name;
        std::uint64_t first;
    } conventions[] = {{"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", 0},
                       {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", 0},
                       {"CI_NODE_TOTAL", "CI_NODE_INDEX", 1}};
    for (const auto& [total_name, index_name, first] : conventions) {
        const std::string_view total_text = env_text(total_name);
        const std::string_view index_text = env_text(index_name);
        if (total_text.empty() && index_text.empty()) continue;
        if (first == 1 && total_text == "1" && index_text.empty()) continue;
        const auto total = parse_decimal<std::uint64_t>(total_text);
        const auto index = parse_decimal<std::uint64_t>(index_text);
        if (total && index && *total > 0 && *index >= first && *index - first < *total)
            return Shard{*total, *index - first, *index, true};
        return std::string("invalid shard: ") + total_name + "=\"" + std::string(total_text) +
               "\" " + index_name + "=\"" + std::string(index_text) + "\" (expected a positive " +
               (first == 0 ? "count and an index below it" : "count and an index from 1 to it") +
               ")";
    }
    return Shard{};
}

// Bazel asks a test that honours its shards to create TEST_SHARD_STATUS_FILE; what cannot be
// created is said in a warning, and the shard still runs.
void tell_the_shard_is_honoured(const ExploreStreams& streams) {
    const std::string_view path = env_text("TEST_SHARD_STATUS_FILE");
    if (path.empty()) return;
    const Fd file(retry_eintr(
        [&] { return ::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }));
    if (!file)
        streams.err("warning: cannot create TEST_SHARD_STATUS_FILE " + std::string(path) + ": " +
                    Error::last_os().render() + "\n");
}

// The runs so far, by their outcome labels as the case gives them.
struct Tally {
    explicit Tally(const ExplorationModel& model) : coverage(model) {}
    std::uint64_t runs = 0;
    std::uint64_t failed = 0;
    std::vector<std::pair<std::string, std::uint64_t>> by_outcome;
    std::optional<std::uint64_t> failing_seed;
    std::uint64_t failed_before_running = 0;  // failures that no seed would bring back
    WarningTally warnings;
    HoldCoverage coverage;

    void add(bool passed, bool replayable, std::string_view outcome, std::uint64_t seed,
             const std::vector<std::string>& run_warnings) {
        ++runs;
        warnings.add(run_warnings);
        if (!passed) {
            ++failed;
            if (!replayable)
                ++failed_before_running;
            else if (!failing_seed)
                failing_seed = seed;
        }
        if (outcome.empty()) return;
        for (auto& [label, count] : by_outcome)
            if (label == outcome) return (void)++count;
        by_outcome.emplace_back(outcome, 1);
    }
    std::uint64_t count_of(std::string_view outcome) const {
        for (const auto& [label, count] : by_outcome)
            if (label == outcome) return count;
        return 0;
    }
};

// How long a worker may go without ending a run before it is stuck: the longest a run of the
// case may take, or TORVIK_LONGEST_RUN_MS milliseconds in its place (for the tests of a stuck
// worker); a value that is no positive count is a usage error.
std::variant<WorkerPool::Clock::duration, std::string> longest_run(const ExplorationModel& model) {
    constexpr const char* name = "TORVIK_LONGEST_RUN_MS";
    if (const std::string_view text = env_text(name); !text.empty()) {
        const auto milliseconds = parse_decimal<std::uint32_t>(text);
        if (!milliseconds || *milliseconds == 0)
            return std::string("invalid ") + name + "=\"" + std::string(text) +
                   "\" (expected a positive number of milliseconds)";
        return std::chrono::milliseconds(*milliseconds);
    }
    if (model.longest_run <= std::chrono::milliseconds(0)) return WorkerPool::unbounded;
    return model.longest_run;
}

// The runs of this shard: the indices below planned that it owns.
std::uint64_t shard_runs(std::uint64_t planned, const Shard& shard) {
    return shard.index < planned ? (planned - shard.index + shard.total - 1) / shard.total : 0;
}

// What the summary needs besides the tally.
struct SummaryContext {
    std::uint64_t planned;
    Shard shard;
    std::uint64_t base_seed;
    const std::string& program;
    const RecordNames& names;
    const std::vector<std::string>& warnings;  // the exploration's own (exploration_warnings)
    bool strict;

    // Under --strict the exploration's own warnings fail it, as a run's fail the run.
    bool fails_strict() const { return strict && !warnings.empty(); }
};

// The exploration's own warnings, beside its runs': without holds the schedules are timing
// alone, which seldom reach a race a few system calls wide, so a pass says less.
std::vector<std::string> exploration_warnings(const ExplorationModel& model) {
    if (!model.aims()) return {};
    const std::string reason = model.holds_unavailable();
    if (reason.empty()) return {};
    return {"explored without holds (" + reason +
            "): timing schedules alone, which seldom reach a race a few system calls wide"};
}

// "; <verb> by <words> in 3, by <words> in 0", an outcome after another, from the case's
// names.
std::string outcome_counts(const Tally& tally, const RecordNames& names) {
    std::string text;
    for (const OutcomeKind& kind : names.outcomes) {
        text += text.empty() ? "; " + std::string(names.outcome_verb) + " by " : ", by ";
        text += std::string(kind.words) + " in " + std::to_string(tally.count_of(kind.label));
    }
    return text;
}

std::string summary(const Tally& tally, const SummaryContext& context,
                    const ExploreProgress& progress) {
    // A shard explores its share of the runs: the count says of what.
    const Shard& shard = context.shard;
    const std::string share = shard.total == 1
                                  ? std::to_string(context.planned) + " run(s)"
                                  : std::to_string(shard_runs(context.planned, shard)) +
                                        " run(s) of shard " + std::to_string(shard.shown) + " of " +
                                        std::to_string(shard.total) + " (" +
                                        std::to_string(context.planned) + " in all)";
    std::string text = "explored " + std::to_string(tally.runs) + " of " + share + " from seed " +
                       std::to_string(context.base_seed) + ": " + std::to_string(tally.failed) +
                       " failed" + outcome_counts(tally, context.names) + "\n";
    if (const std::optional<std::string> covered = tally.coverage.line())
        text += "holds: " + *covered + "\n";
    if (tally.failing_seed)
        text += "replay the failing run: " + context.program + " --seed " +
                std::to_string(*tally.failing_seed) + "\n";
    if (tally.failed_before_running > 0)
        text += std::to_string(tally.failed_before_running) +
                " run(s) failed before the case could run (see the failure): no seed replays "
                "that\n";
    if (tally.runs > 1 && tally.failed == 0)
        for (const OutcomeKind& kind : context.names.outcomes)
            if (tally.count_of(kind.label) == 0)
                text += "warning: " + std::string(kind.words) + " " +
                        std::string(context.names.outcome_verb) + " in none of the runs\n";
    for (const std::string& warning : context.warnings) text += "warning: " + warning + "\n";
    if (tally.failed == 0 && context.fails_strict())
        text += "the exploration fails: --strict (or TORVIK_STRICT) makes a warning fail\n";
    return text + tally.warnings.text() + progress.closing(Clock::now()) + "\n";
}

// Every run passed, and no warning of the exploration fails it.
bool exploration_passed(const Tally& tally, const SummaryContext& context) {
    return tally.failed == 0 && !context.fails_strict();
}

std::string summary_json(const Tally& tally, const SummaryContext& context,
                         const ExploreProgress& progress) {
    nlohmann::ordered_json line = {{"type", "explore"},
                                   {"event", exploration_passed(tally, context) ? "ok" : "failed"},
                                   {"runs", tally.runs},
                                   {"planned", context.planned},
                                   {"failed", tally.failed}};
    for (const OutcomeKind& kind : context.names.outcomes)
        line[std::string(context.names.outcome_verb) + "_by_" + std::string(kind.label)] =
            tally.count_of(kind.label);
    tally.coverage.add_json(line);
    line["base_seed"] = std::to_string(context.base_seed);  // seeds are strings in JSON
    if (tally.failing_seed) line["failing_seed"] = std::to_string(*tally.failing_seed);
    if (tally.failed_before_running > 0)
        line["failed_before_running"] = tally.failed_before_running;
    line["passed"] = tally.runs - tally.failed;
    line["exec_time"] = progress.elapsed(Clock::now()).count();
    line["runs_with_warnings"] = tally.warnings.runs_with_warnings;
    nlohmann::ordered_json kinds = nlohmann::ordered_json::object();
    for (const auto& [kind, count] : tally.warnings.by_kind) kinds[count.example] = count.runs;
    line["warnings_by_kind"] = std::move(kinds);
    line["warnings"] = context.warnings;
    return line.dump() + "\n";
}

// The summary where the format puts it: a JSON line, the text after the report, or for junit,
// whose standard output is one document, on standard error.
void write_summary(const Tally& tally, const SummaryContext& context, ReportFormat format,
                   const ExploreStreams& streams, const ExploreProgress& progress) {
    if (format == ReportFormat::json) return streams.out(summary_json(tally, context, progress));
    (format == ReportFormat::junit ? streams.err : streams.out)(summary(tally, context, progress));
}

// The summary's line in a json output file (--output json:PATH) too; a junit one has none.
void write_file_summary(const Tally& tally, const SummaryContext& context,
                        const ReportSettings& report, const ExploreProgress& progress) {
    if (report.file && report.file->format == ReportFormat::json)
        report.file->sink(summary_json(tally, context, progress));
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

    SummaryContext summary_context() const {
        return {*options.explore,          shard,    base_seed, program,
                report.about.record_names, warnings, strict};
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

void write_status(std::uint64_t seed, const CaseResult& result, const std::string& holds) {
    const std::string field = warnings_field(result.record.warnings);
    const std::string_view outcome = result.record.outcome;
    const char* status = result.status == CaseStatus::ok ? " ok "
                         : result.replayable             ? " failed "
                                                         : " unrun ";
    const std::string line = std::to_string(seed) + status +
                             std::string(outcome.empty() ? no_outcome : outcome) + " " + holds +
                             (field.empty() ? "" : "\t" + field) + "\n";
    (void)write_all(status_fd, line);  // a parent that has gone learns nothing
}

// The runs of this process: those of its shard, one after another, until one fails.
int explore_here(const Exploration& exploration, const RunSettings& run) {
    const Options& options = exploration.options;
    const auto begin = Clock::now();
    const auto started_at = std::chrono::system_clock::now();
    const ExplorationModel& model = exploration.report.about.exploration;
    Tally tally(model);
    ExploreProgress progress(shard_runs(*options.explore, exploration.shard),
                             exploration.streams.err_is_terminal, exploration.streams.err);
    // The first run of each shard learns the hold points; the runs after it are aimed.
    SeedPlan seeds(exploration.base_seed, exploration.shard.total, *options.explore, model);
    std::optional<CaseResult> shown;
    std::uint64_t shown_index = 0;
    RunSettings settings = run;
    for (std::uint64_t index = exploration.shard.index; index < *options.explore;
         index += exploration.shard.total) {
        settings.plan.seed = seeds.seed(index);
        CaseResult result = run_case(exploration.registration, settings);
        const bool passed = result.status == CaseStatus::ok;
        tally.add(passed, result.replayable, result.record.outcome, *settings.plan.seed,
                  result.record.warnings);
        tally.coverage.add(result.record);
        if (tally.coverage.learned()) seeds.learn(*tally.coverage.learned(), *options.explore);
        if (options.explore_worker)
            write_status(*settings.plan.seed, result, hold_status_fields(result.record, model));
        else
            progress.run_ended(passed);
        shown = std::move(result);
        shown_index = index;
        if (!passed) break;
    }
    progress.finish();
    if (shown) add_exploration_warnings(*shown, exploration);
    // A worker's exit agrees with its report (101, a verdict to the pool, when --strict fails
    // its shown run for the exploration's warning); the coordinator judges the exploration by
    // the status lines and its own warnings.
    const bool all_passed = exploration_passed(tally, exploration.summary_context());
    if (shown)
        report_one(exploration.registration, *shown, {shown_index + 1, *options.explore},
                   exploration.report, exploration.streams.out, started_at, Clock::now() - begin);
    if (options.explore_worker) return all_passed ? exit_passed : exit_failed;
    write_summary(tally, exploration.summary_context(), exploration.report.format,
                  exploration.streams, progress);
    write_file_summary(tally, exploration.summary_context(), exploration.report, progress);
    return all_passed ? exit_passed : exit_failed;
}

// readlink writes no terminating NUL and returns the length, so the buffer is cut to it. An empty
// string means the link could not be read.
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
// (and to an output file of the same format), with its homes in `tmpdir`.
Command worker_command(const Exploration& exploration, unsigned job, bool strict,
                       const std::filesystem::path& tmpdir) {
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
    if (strict) command.args.emplace_back("--strict");
    if (!options.capture) command.args.emplace_back("--nocapture");
    if (exploration.report.show_output) command.args.emplace_back("--show-output");
    if (const auto& file = exploration.report.file)
        command.args.push_back("--output=" + std::string(format_name(file->format)) + ":" +
                               worker_output_file(tmpdir).string());
    return command;
}

// A worker's status line (write_status) into the tally; false for a line that is not one.
bool tally_status(Tally& tally, std::string_view status_line) {
    const std::size_t tab = status_line.find('\t');
    const std::string_view line = status_line.substr(0, tab);
    const std::vector<std::string> warnings =
        tab == std::string_view::npos ? std::vector<std::string>()
                                      : warnings_from_field(status_line.substr(tab + 1));
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) return false;
    const auto seed = parse_decimal<std::uint64_t>(line.substr(0, first));
    if (!seed) return false;
    const std::string_view status = line.substr(first + 1, second - first - 1);
    std::string_view rest = line.substr(second + 1);
    const auto field = [&rest] {
        const std::size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view text = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        return text == no_outcome ? std::string_view() : text;
    };
    const std::string_view outcome = field();
    tally.add(status == "ok", status != "unrun", outcome, *seed, warnings);
    const std::string_view points = field();
    const std::string_view made = field();
    tally.coverage.add(points, made, parse_decimal<std::uint64_t>(field()).value_or(0));
    return true;
}

// The runs spread over options.jobs copies of this executable, each a shard of this shard; a
// worker that ends no run for longer than `longest` is stuck, and ends the exploration.
int explore_in_workers(const Exploration& exploration, bool strict,
                       WorkerPool::Clock::duration longest) {
    const ExploreStreams& streams = exploration.streams;
    // Each worker's homes lie in a TMPDIR that this process owns: what a worker that dies
    // leaves there is removed with it here, once the pool has reaped the workers.
    Result<WorkerDirs> dirs = WorkerDirs::create();
    if (!dirs.ok()) {
        streams.err("error: cannot start the exploration workers: " + dirs.error().render() + "\n");
        return exit_failed;
    }
    std::vector<Command> commands;
    std::vector<std::filesystem::path> output_files;
    for (unsigned job = 0; job < exploration.options.jobs; ++job) {
        const Result<std::filesystem::path> tmpdir = dirs.value().for_worker(job + 1);
        if (!tmpdir.ok()) {
            streams.err("error: cannot start an exploration worker: " + tmpdir.error().render() +
                        "\n");
            return exit_failed;
        }
        commands.push_back(worker_command(exploration, job, strict, tmpdir.value()));
        output_files.push_back(worker_output_file(tmpdir.value()));
    }
    Result<WorkerPool> started = WorkerPool::start(std::move(commands), streams.err, longest);
    if (!started.ok()) {
        streams.err("error: cannot start an exploration worker: " + started.error().render() +
                    "\n");
        return exit_failed;
    }
    WorkerPool& pool = started.value();
    Tally tally(exploration.report.about.exploration);
    ExploreProgress progress(shard_runs(*exploration.options.explore, exploration.shard),
                             streams.err_is_terminal, streams.err);
    std::optional<std::size_t> failing;
    std::optional<std::size_t> first_with_runs;
    pool.pump([&](std::size_t worker, std::string_view line) {
        const std::uint64_t failed_before = tally.failed;
        if (!tally_status(tally, line)) return;
        if (!first_with_runs) first_with_runs = worker;
        const bool passed = tally.failed == failed_before;
        // The first failure ends the exploration: the others end their runs.
        if (!passed && !failing) {
            failing = worker;
            pool.end_all_but(worker);
        }
        progress.run_ended(passed);
    });
    const std::vector<std::string> lost = pool.reap();
    progress.finish();
    for (const std::string& problem : lost) streams.err("error: " + problem + "\n");
    // A worker that died could not end its calls: they came back here (this process is their
    // subreaper) and end now; its homes go with the workers' directory.
    for (const std::string& warning : stray_warnings("exploration worker's end", end_strays()))
        streams.err("warning: " + warning + "\n");
    const auto shown = failing ? failing : first_with_runs;
    if (shown) streams.out(pool.report(*shown));
    if (const auto& file = exploration.report.file; file && shown) {
        const Result<std::string> report = read_output_file(output_files[*shown]);
        if (report.ok())
            file->sink(report.value());
        else  // a worker that died before its report: the file says no more than stdout
            streams.err("error: the output file of the worker shown: " + report.error().render() +
                        "\n");
    }
    write_summary(tally, exploration.summary_context(), exploration.report.format, streams,
                  progress);
    write_file_summary(tally, exploration.summary_context(), exploration.report, progress);
    // A worker that ended otherwise than by its verdict lost its runs: never a pass.
    return exploration_passed(tally, exploration.summary_context()) && lost.empty() ? exit_passed
                                                                                    : exit_failed;
}

// The options of the workers: how many of them (worker_limits.hpp), with a note when an asked
// --jobs N is capped. More workers than the CPUs carry starve the case's fixed waits, and a
// correct plim then fails; under auto, as many as they carry, each with a few runs.
Options workers_options(const Options& options, const Shard& shard, const ExploreStreams& streams) {
    Options capped = options;
    capped.jobs = options.jobs_auto ? auto_jobs(shard_runs(*options.explore, shard), usable_cpus())
                                    : capped_jobs(options.jobs, usable_cpus());
    if (!options.jobs_auto && capped.jobs < options.jobs)
        streams.err("note: --jobs " + std::to_string(options.jobs) + " capped to " +
                    std::to_string(capped.jobs) +
                    ", the workers that the CPUs this process may use keep on time\n");
    return capped;
}

// Looks only at the shards given from outside. Workers are not affected, since their parent passes
// its own choice with --seed.
std::uint64_t default_base_seed(const Shard& shard) {
    // Shards must agree on the seeds without being told: a fixed base. Otherwise a fresh one.
    if (shard.total > 1) return 0;
    return std::random_device{}() ^
           static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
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

int explore(std::span<const SelectedCase> selected, const Options& options,
            const std::string& program, const ReportSettings& report, const RunSettings& run,
            const ExploreStreams& streams) {
    const auto shard = shard_from_environment();
    if (const auto* problem = std::get_if<std::string>(&shard)) {
        streams.err("error: " + *problem + "\n");
        return exit_usage;
    }
    if (std::get<Shard>(shard).from_environment && !options.explore_worker)
        tell_the_shard_is_honoured(streams);
    const bool coordinates = (options.jobs > 1 || options.jobs_auto) && !options.explore_worker;
    const auto longest = longest_run(report.about.exploration);
    if (const auto* problem = std::get_if<std::string>(&longest); problem && coordinates) {
        streams.err("error: " + *problem + "\n");
        return exit_usage;
    }
    const CaseRegistration* registration = nullptr;
    for (const SelectedCase& entry : selected)
        if (entry.disposition == Disposition::run && registration == nullptr)
            registration = entry.registration;
    if (registration == nullptr) {
        streams.out("explore: no case selected\n");
        return exit_passed;
    }
    // The report's head before the runs, so that a long exploration shows what it runs; the
    // shown run's report (report_one) carries the rest.
    if (report.format == ReportFormat::pretty && !options.explore_worker)
        streams.out(report_head(report.about.plim_path, 1));
    const Exploration exploration{*registration,
                                  options,
                                  std::get<Shard>(shard),
                                  options.seed.value_or(default_base_seed(std::get<Shard>(shard))),
                                  program,
                                  report,
                                  streams,
                                  exploration_warnings(report.about.exploration),
                                  run.strict};
    if (const ExplorationModel& model = report.about.exploration;
        model.aims() && !options.explore_worker)
        if (const std::string reason = model.holds_unavailable(); !reason.empty())
            streams.err("holds are not available here (" + reason +
                        "): exploring with timing schedules alone\n");
    if (coordinates) {
        const Options capped = workers_options(options, exploration.shard, streams);
        if (capped.jobs == 1) return explore_here(exploration, run);
        const Exploration spread{exploration.registration,
                                 capped,
                                 exploration.shard,
                                 exploration.base_seed,
                                 program,
                                 report,
                                 streams,
                                 exploration.warnings,
                                 exploration.strict};
        return explore_in_workers(spread, run.strict,
                                  std::get<WorkerPool::Clock::duration>(longest));
    }
    return explore_here(exploration, run);
}

}  // namespace torvik
