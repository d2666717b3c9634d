#include "harness/explore.hpp"

#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "harness/progress.hpp"
#include "harness/run_plan.hpp"
#include "harness/warning_tally.hpp"
#include "process/child.hpp"
#include "scenario/schedule.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

namespace torvik {

namespace {

using Clock = std::chrono::steady_clock;

// A worker tells its parent of each run on its standard error, one line each.
constexpr std::string_view status_prefix = "torvik-explore-run ";

struct Shard {
    std::uint64_t total = 1;
    std::uint64_t index = 0;
};

std::optional<std::uint64_t> env_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t value = 0;
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return value;
}

// The shard of this process, by the convention test runners share (Bazel's TEST_*, else
// GoogleTest's GTEST_*); a pair that makes no sense is ignored.
Shard shard_from_environment() {
    for (const auto& [total_name, index_name] :
         {std::pair{"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX"},
          std::pair{"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"}}) {
        const auto total = env_number(total_name);
        const auto index = env_number(index_name);
        if (total && index && *total > 0 && *index < *total) return {*total, *index};
    }
    return {};
}

struct Tally {
    std::uint64_t runs = 0;
    std::uint64_t failed = 0;
    std::uint64_t by_stream = 0;
    std::uint64_t by_hook = 0;
    std::optional<std::uint64_t> failing_seed;
    WarningTally warnings;

    void add(bool passed, std::string_view delivered_by, std::uint64_t seed) {
        ++runs;
        if (!passed) {
            ++failed;
            if (!failing_seed) failing_seed = seed;
        }
        if (delivered_by == "stream") ++by_stream;
        if (delivered_by == "hook") ++by_hook;
    }
};

// The runs of this shard: the indices below planned that it owns.
std::uint64_t shard_runs(std::uint64_t planned, const Shard& shard) {
    return shard.index < planned ? (planned - shard.index + shard.total - 1) / shard.total : 0;
}

std::string summary(const Tally& tally, std::uint64_t planned, std::uint64_t base_seed,
                    const std::string& program, const ExploreProgress& progress) {
    std::string text = "explored " + std::to_string(tally.runs) + " of " + std::to_string(planned) +
                       " run(s) from seed " + std::to_string(base_seed) + ": " +
                       std::to_string(tally.failed) + " failed; delivered by the stream in " +
                       std::to_string(tally.by_stream) + ", by the hook check in " +
                       std::to_string(tally.by_hook) + "\n";
    if (tally.failing_seed)
        text += "replay the failing run: " + program + " --seed " +
                std::to_string(*tally.failing_seed) + "\n";
    if (tally.runs > 1 && tally.failed == 0) {
        if (tally.by_stream == 0) text += "warning: the stream delivered in none of the runs\n";
        if (tally.by_hook == 0) text += "warning: the hook check delivered in none of the runs\n";
    }
    return text + tally.warnings.text() + progress.closing(Clock::now()) + "\n";
}

std::string summary_json(const Tally& tally, std::uint64_t planned, std::uint64_t base_seed,
                         const ExploreProgress& progress) {
    nlohmann::ordered_json line = {{"type", "explore"},
                                   {"event", tally.failed == 0 ? "ok" : "failed"},
                                   {"runs", tally.runs},
                                   {"planned", planned},
                                   {"failed", tally.failed},
                                   {"delivered_by_stream", tally.by_stream},
                                   {"delivered_by_hook", tally.by_hook},
                                   {"base_seed", base_seed}};
    if (tally.failing_seed) line["failing_seed"] = *tally.failing_seed;
    line["passed"] = tally.runs - tally.failed;
    line["exec_time"] = progress.elapsed(Clock::now()).count();
    line["runs_with_warnings"] = tally.warnings.runs_with_warnings;
    nlohmann::ordered_json kinds = nlohmann::ordered_json::object();
    for (const auto& [kind, count] : tally.warnings.by_kind) kinds[count.example] = count.runs;
    line["warnings_by_kind"] = std::move(kinds);
    return line.dump() + "\n";
}

// The summary where the format puts it: a JSON line, the text after the report, or for junit,
// whose standard output is one document, on standard error.
void write_summary(const Tally& tally, std::uint64_t planned, std::uint64_t base_seed,
                   const std::string& program, ReportFormat format, const ExploreStreams& streams,
                   const ExploreProgress& progress) {
    if (format == ReportFormat::json)
        return streams.out(summary_json(tally, planned, base_seed, progress));
    const std::string text = summary(tally, planned, base_seed, program, progress);
    (format == ReportFormat::junit ? streams.err : streams.out)(text);
}

// The one run's report as the whole exploration's: its start and its duration.
void report_one(const CaseRegistration& registration, const CaseResult& result,
                const ReportSettings& settings, const ReportSink& out,
                std::chrono::system_clock::time_point started_at, Clock::duration took) {
    const auto reporter = make_reporter(settings, out);
    reporter->suite_started({1, started_at});
    reporter->case_started({registration});
    reporter->case_finished({registration, result});
    SuiteCounts counts;
    ++(result.status == CaseStatus::ok ? counts.passed : counts.failed);
    reporter->suite_finished({counts, took, {}});
}

// The runs of this process: those of its shard, one after another, until one fails.
int explore_here(const CaseRegistration& registration, const Options& options,
                 std::uint64_t base_seed, const std::string& program, const ReportSettings& report,
                 const RunSettings& run, const ExploreStreams& streams) {
    const Shard shard = shard_from_environment();
    const std::uint64_t planned = *options.explore;
    const auto begin = Clock::now();
    const auto started_at = std::chrono::system_clock::now();
    Tally tally;
    ExploreProgress progress(shard_runs(planned, shard), streams.err_is_terminal, streams.err);
    std::optional<CaseResult> shown;
    for (std::uint64_t index = shard.index; index < planned; index += shard.total) {
        const std::uint64_t seed = run_seed(base_seed, index);
        current_run_plan().seed = seed;
        CaseResult result = run_case(registration, run);
        current_run_plan().seed.reset();
        const bool passed = result.status == CaseStatus::ok;
        tally.add(passed, result.record.delivered_by, seed);
        tally.warnings.add(result.record.warnings);
        if (options.explore_worker) {
            const std::string warnings = warnings_field(result.record.warnings);
            streams.err(std::string(status_prefix) + std::to_string(index) + " " +
                        std::to_string(seed) + " " + (passed ? "ok" : "failed") + " " +
                        (result.record.delivered_by.empty() ? "-" : result.record.delivered_by) +
                        (warnings.empty() ? "" : "\t" + warnings) + "\n");
        } else {
            progress.run_ended(passed);
        }
        shown = std::move(result);
        if (!passed) break;
    }
    progress.finish();
    if (shown)
        report_one(registration, *shown, report, streams.out, started_at, Clock::now() - begin);
    if (!options.explore_worker)
        write_summary(tally, planned, base_seed, program, report.format, streams, progress);
    return tally.failed == 0 ? 0 : 101;
}

// One worker process and what it has written so far.
struct Worker {
    Child child;
    Fd out;
    Fd err;
    std::string report;
    std::string err_line;  // an unfinished line of its standard error
    bool had_runs = false;
    bool ended_by_us = false;  // told to end after another worker's failure
};

std::string self_path() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) return {};
    path.resize(static_cast<std::size_t>(length));
    return path;
}

std::string format_name(ReportFormat format) {
    switch (format) {
    case ReportFormat::pretty: return "pretty";
    case ReportFormat::terse: return "terse";
    case ReportFormat::json: return "json";
    case ReportFormat::junit: return "junit";
    }
    return "pretty";
}

// The runs spread over options.jobs copies of this executable, each a shard of this shard.
int explore_in_workers(const CaseRegistration& registration, const Options& options,
                       std::uint64_t base_seed, const std::string& program,
                       const ReportSettings& report, const RunSettings& run,
                       const ExploreStreams& streams) {
    const Shard shard = shard_from_environment();
    const std::uint64_t planned = *options.explore;
    std::vector<Worker> workers;
    for (unsigned job = 0; job < options.jobs; ++job) {
        const std::string total = std::to_string(shard.total * options.jobs);
        const std::string index = std::to_string(shard.index + shard.total * job);
        Command command{
            .program = self_path(),
            .args = {"--exact", std::string(registration.name), "--explore",
                     std::to_string(planned), "--seed", std::to_string(base_seed), "--format",
                     format_name(report.format), "--color", report.color ? "always" : "never",
                     "--explore-worker"},
            .env = {{"TEST_TOTAL_SHARDS", total},
                    {"TEST_SHARD_INDEX", index},
                    {"GTEST_TOTAL_SHARDS", total},
                    {"GTEST_SHARD_INDEX", index}},
        };
        if (run.strict) command.args.emplace_back("--strict");
        if (!options.capture) command.args.emplace_back("--nocapture");
        if (report.show_output) command.args.emplace_back("--show-output");
        command.in = Stdio::null;
        command.out = command.err = Stdio::piped;
        command.on_interrupt = interrupt::Ending::terminate;  // it removes its own home
        Result<Child> started = Child::spawn(command);
        if (!started.ok()) {
            streams.err("error: cannot start an exploration worker: " + started.error().render() +
                        "\n");
            for (Worker& worker : workers)
                (void)interrupt::signal_child(worker.child.pid(), SIGTERM);
            for (Worker& worker : workers) (void)worker.child.wait();
            return 101;
        }
        Child child = std::move(started).value();
        Fd out = *child.take_stdout();
        Fd err = *child.take_stderr();
        workers.push_back({std::move(child), std::move(out), std::move(err), {}, {}, false});
    }

    Tally tally;
    ExploreProgress progress(shard_runs(planned, shard), streams.err_is_terminal, streams.err);
    std::optional<std::size_t> failing;
    auto handle_line = [&](std::size_t w, std::string_view line) {
        if (!line.starts_with(status_prefix)) return streams.err(std::string(line) + "\n");
        const std::size_t tab = line.find('\t');
        if (tab != std::string_view::npos)
            tally.warnings.add(warnings_from_field(line.substr(tab + 1)));
        std::istringstream fields{std::string(line.substr(status_prefix.size(), tab))};
        std::uint64_t index = 0, seed = 0;
        std::string status, delivered_by;
        fields >> index >> seed >> status >> delivered_by;
        workers[w].had_runs = true;
        tally.add(status == "ok", delivered_by, seed);
        if (status != "ok" && !failing) {
            failing = w;
            // The first failure ends the exploration: the others end their runs as on Ctrl-C,
            // leaving nothing behind.
            for (std::size_t other = 0; other < workers.size(); ++other) {
                if (other == w) continue;
                (void)interrupt::signal_child(workers[other].child.pid(), SIGTERM);
                workers[other].ended_by_us = true;
            }
        }
        progress.run_ended(status == "ok");
    };

    char buffer[65536];
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, bool>> owners;  // worker, is stderr
        for (std::size_t w = 0; w < workers.size(); ++w) {
            if (workers[w].out)
                fds.push_back({workers[w].out.get(), POLLIN, 0}), owners.push_back({w, false});
            if (workers[w].err)
                fds.push_back({workers[w].err.get(), POLLIN, 0}), owners.push_back({w, true});
        }
        if (fds.empty()) break;
        if (retry_eintr([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            auto [w, is_err] = owners[i];
            Worker& worker = workers[w];
            Fd& fd = is_err ? worker.err : worker.out;
            const ssize_t got =
                retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
            if (got <= 0) {
                fd.reset();
                continue;
            }
            const std::string_view bytes(buffer, static_cast<std::size_t>(got));
            if (!is_err) {
                worker.report.append(bytes);
                continue;
            }
            worker.err_line.append(bytes);
            for (std::size_t end; (end = worker.err_line.find('\n')) != std::string::npos;) {
                const std::string line = worker.err_line.substr(0, end);
                worker.err_line.erase(0, end + 1);
                handle_line(w, line);
            }
        }
    }
    // A worker that ended otherwise than by its verdict (a crash, a usage error) lost its runs:
    // never a pass.
    bool lost = false;
    for (std::size_t w = 0; w < workers.size(); ++w) {
        const Result<ExitStatus> status = workers[w].child.wait();
        const int code = status.ok() ? status.value().code() : -1;
        if (workers[w].ended_by_us || code == 0 || code == 101) continue;
        lost = true;
        streams.err("error: exploration worker " + std::to_string(w + 1) + " ended with " +
                    (status.ok() && status.value().signal()
                         ? "signal " + std::to_string(*status.value().signal())
                         : "exit status " + std::to_string(code)) +
                    "\n");
    }
    progress.finish();

    std::optional<std::size_t> shown = failing;
    for (std::size_t w = 0; !shown && w < workers.size(); ++w)
        if (workers[w].had_runs) shown = w;
    if (shown) streams.out(workers[*shown].report);
    write_summary(tally, planned, base_seed, program, report.format, streams, progress);
    return tally.failed == 0 && !lost ? 0 : 101;
}

std::uint64_t default_base_seed(const Shard& shard) {
    // Shards must agree on the seeds without being told: a fixed base. Otherwise a fresh one.
    if (shard.total > 1) return 0;
    return std::random_device{}() ^
           static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

}  // namespace

int explore(std::span<const SelectedCase> selected, const Options& options,
            const std::string& program, const ReportSettings& report, const RunSettings& run,
            const ExploreStreams& streams) {
    const CaseRegistration* registration = nullptr;
    for (const SelectedCase& entry : selected)
        if (entry.disposition == Disposition::run && registration == nullptr)
            registration = entry.registration;
    if (registration == nullptr) {
        streams.out("explore: no case selected\n");
        return 0;
    }
    const std::uint64_t base_seed =
        options.seed.value_or(default_base_seed(shard_from_environment()));
    if (options.jobs > 1 && !options.explore_worker)
        return explore_in_workers(*registration, options, base_seed, program, report, run, streams);
    return explore_here(*registration, options, base_seed, program, report, run, streams);
}

}  // namespace torvik
