#include "harness/runner.hpp"

#include "base/activity.hpp"
#include "contract/failure.hpp"
#include "harness/capture.hpp"
#include "harness/case_thread.hpp"

#include <cxxabi.h>
#include <exception>
#include <optional>
#include <utility>

namespace torvik {

namespace {

using Clock = std::chrono::steady_clock;

// Places a failure that has no position of its own at the case's name in its source.
FailureDetails at_case(const CaseRegistration& registration, std::string message) {
    return {std::move(message), std::string(registration.source_path), registration.start_line,
            registration.start_col};
}

// Calls the entry and says what left it: nothing, or the failure it raised. A thread ended
// by pthread_exit unwinds through here; that is recorded and the unwinding goes on.
std::optional<FailureDetails> call_entry(const CaseRegistration& registration,
                                         CaseContext& context) {
    try {
        registration.entry(context);
        return std::nullopt;
    } catch (const Failure& failure) {
        const std::source_location& where = failure.where();
        return FailureDetails{failure.message(), where.file_name(), where.line(), where.column(),
                              failure.replayable()};
    } catch (const std::exception& error) {
        return at_case(registration, std::string("uncaught exception: ") + error.what());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return at_case(registration,
                       "uncaught exception of a type not derived from std::exception");
    }
}

// "60 seconds", or in milliseconds when the threshold is not whole seconds.
std::string duration_text(std::chrono::milliseconds duration) {
    const auto count = duration.count();
    // 1500 gives "1500 ms", 1000 gives "1 second" and 60000 gives "60 seconds".
    if (count % 1000 != 0) return std::to_string(count) + " ms";
    return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
}

CaseResult judge(const CaseRegistration& registration, std::optional<FailureDetails> raised) {
    CaseResult result;
    if (registration.expected_outcome == ExpectedOutcome::must_fail) {
        if (raised) return result;
        result.status = CaseStatus::failed;
        result.failure = at_case(registration, "the case completed, but it must fail");
        return result;
    }
    if (raised) {
        result.status = CaseStatus::failed;
        result.replayable = raised->replayable;
        result.failure = std::move(raised);
    }
    return result;
}

// The case's thread: capture, call, judge, restore. Never throws (unwinding apart).
void run_on_case_thread(const CaseRegistration& registration, const RunSettings& settings,
                        CaseContext& context, CaseResult& result) {
    std::optional<OutputCapture> capture;
    try {
        if (settings.capture) {
            auto started = OutputCapture::start();
            if (started)
                capture.emplace(std::move(started).value());
            else
                settings.notify("warning: cannot capture the output of " +
                                std::string(registration.name) + ": " + started.error().render() +
                                "; it goes to the terminal");
        }
        const auto begin = Clock::now();
        std::optional<FailureDetails> raised;
        try {
            raised = call_entry(registration, context);
        } catch (abi::__forced_unwind&) {
            result.status = CaseStatus::failed;
            result.failure = at_case(registration, "the case's thread was ended from within");
            result.exec_time = Clock::now() - begin;
            throw;
        }
        const Seconds exec_time = Clock::now() - begin;
        result = judge(registration, std::move(raised));
        result.exec_time = exec_time;
        if (!capture) flush_stdio();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Only the harness's own bookkeeping can get here (out of memory, say).
        result.status = CaseStatus::failed;
        result.failure = at_case(registration, "the harness could not record the case's outcome");
    }
    if (capture) {
        try {
            auto output = capture->finish();
            result.output =
                output
                    ? std::move(output).value()
                    : "(the captured output could not be read: " + output.error().render() + ")\n";
        } catch (...) {
            // Output too large to hold in memory: the outcome stands without it.
        }
    }
}

// Under --strict: the pass's warnings that it fails, each on a line of its own, as the failure's
// message.
FailureDetails strict_failure(const CaseRegistration& registration,
                              const std::vector<std::string>& warnings) {
    std::string message = "the run passed with " + std::to_string(warnings.size()) +
                          (warnings.size() == 1 ? " warning" : " warnings") +
                          ", and --strict (or TORVIK_STRICT) makes a warning fail:";
    for (const std::string& warning : warnings) message += "\n  warning: " + warning;
    return at_case(registration, std::move(message));
}

// "test NAME has been running for over 60 seconds", and the step it is in when it has one.
std::string long_running_notice(const CaseRegistration& registration,
                                std::chrono::milliseconds after) {
    std::string notice = "test " + std::string(registration.name) + " has been running for over " +
                         duration_text(after);
    const activity::Current current = activity::current();  // then the clock, never before
    const std::string step = activity::describe(current, Clock::now());
    if (!step.empty()) notice += ", now in " + step;
    return notice;
}

}  // namespace

CaseResult run_case(const CaseRegistration& registration, const RunSettings& settings) {
    CaseResult result;
    CaseContext context{.plan = settings.plan, .record = {}};
    // No case thread runs here: the step is the harness thread's to reset.
    activity::clear();
    {
        auto thread = CaseThread::start(registration.name, [&] {
            run_on_case_thread(registration, settings, context, result);
        });
        if (!thread) {
            result.status = CaseStatus::failed;
            result.replayable = false;
            result.failure = at_case(
                registration, "failed to start the case's thread: " + thread.error().render());
            return result;
        }
        thread.value().wait(settings.long_running_after, [&] {
            settings.notify(long_running_notice(registration, settings.long_running_after));
        });
    }  // joined: result is complete, and the context is the harness thread's again
    result.record = std::move(context.record);
    if (result.record.plim_path.empty()) result.record.plim_path = settings.plim_path;
    if (settings.strict && result.status == CaseStatus::ok) {
        // The machine's warnings stay warnings: they say nothing of the plim.
        if (const std::vector<std::string> failing = result.record.strict_warnings();
            !failing.empty()) {
            result.status = CaseStatus::failed;
            result.failure = strict_failure(registration, failing);
        }
    }
    activity::clear();
    return result;
}

SuiteCounts run_suite(std::span<const SelectedCase> selected, const RunSettings& settings,
                      Reporter& reporter) {
    SuiteCounts counts;
    std::vector<const CaseRegistration*> filtered_out;
    std::size_t test_count = 0;
    for (const SelectedCase& entry : selected)
        if (entry.disposition != Disposition::filtered_out) ++test_count;

    const auto begin = Clock::now();
    reporter.suite_started({test_count, std::chrono::system_clock::now(), false});
    for (const SelectedCase& entry : selected) {
        const CaseRegistration& registration = *entry.registration;
        switch (entry.disposition) {
        case Disposition::filtered_out:
            ++counts.filtered_out;
            filtered_out.push_back(&registration);
            continue;
        case Disposition::ignored: {
            CaseResult result;
            result.status = CaseStatus::ignored;
            ++counts.ignored;
            reporter.case_finished({registration, result});
            continue;
        }
        case Disposition::run: break;
        }
        reporter.case_started({registration});
        const CaseResult result = run_case(registration, settings);
        ++(result.status == CaseStatus::ok ? counts.passed : counts.failed);
        reporter.case_finished({registration, result});
    }
    reporter.suite_finished({counts, Clock::now() - begin, std::move(filtered_out)});
    return counts;
}

}  // namespace torvik
