#include "explore/interrupt_report.hpp"

#include "harness/interruptible_reporter.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace torvik {

namespace {

// The runs so far, set on the harness's thread and read on the watcher's.
class RunCount {
public:
    void set(std::string runs) {
        const std::lock_guard lock(mutex_);
        runs_ = std::move(runs);
    }
    std::string get() const {
        const std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    mutable std::mutex mutex_;
    std::string runs_;
};

// A report whose text is held back until an interrupt ends it: then the text so far, the
// report's end with the runs counted in the interruption's line and, in a text format, where
// the summary would stand, the count on a line of its own. Its suite_finished ends nothing:
// the exploration writes its report apart.
class HeldReport final : public Reporter {
public:
    HeldReport(const ReportSettings& settings, const RunCount& count)
        : text_format_(settings.format == ReportFormat::pretty ||
                       settings.format == ReportFormat::terse),
          count_(count),
          report_(make_reporter(settings, [this](std::string_view text) { held_ += text; })) {}

    void suite_started(const SuiteStarted& event) override { report_->suite_started(event); }
    void case_started(const CaseStarted& event) override { report_->case_started(event); }
    void case_finished(const CaseFinished& event) override { report_->case_finished(event); }
    void suite_finished(const SuiteFinished& /*event*/) override {}

    std::string interrupted(const Interruption& event) override {
        const std::string runs = count_.get();
        Interruption counted = event;
        if (!runs.empty()) counted.line += "; " + runs;
        std::string text = std::move(held_) + report_->interrupted(counted);
        if (text_format_ && !runs.empty()) text += runs + "\n";
        return text;
    }

private:
    bool text_format_;
    const RunCount& count_;
    std::string held_;
    std::unique_ptr<Reporter> report_;
};

// The settings of the report of `format` alone (stdout's, or the output file's).
ReportSettings alone(const ReportSettings& settings, ReportFormat format, bool color) {
    ReportSettings one = settings;
    one.format = format;
    one.color = color;
    one.file.reset();
    return one;
}

}  // namespace

struct InterruptReport::State {
    RunCount count;
    std::vector<std::unique_ptr<HeldReport>> held;
    std::optional<InterruptibleReporter> reporter;
};

InterruptReport::InterruptReport(const ReportSettings& settings, ReportOutputs outputs,
                                 const CaseRegistration& registration)
    : state_(std::make_unique<State>()) {
    std::vector<OutputReport> reports;
    const auto hold = [&](ReportFormat format, bool color, ReportOutput& output) {
        state_->held.push_back(
            std::make_unique<HeldReport>(alone(settings, format, color), state_->count));
        reports.push_back({*state_->held.back(), output});
    };
    hold(settings.format, settings.color, outputs.out);
    if (settings.file && outputs.file != nullptr) hold(settings.file->format, false, *outputs.file);
    state_->reporter.emplace(std::move(reports));
    // The text formats' head is out already (the exploration writes it before its runs).
    state_->reporter->suite_started({1, std::chrono::system_clock::now(), true});
    state_->reporter->case_started({registration});
}

InterruptReport::~InterruptReport() = default;

void InterruptReport::count(std::string runs) {
    while (!runs.empty() && runs.back() == '\n') runs.pop_back();
    state_->count.set(std::move(runs));
}

void InterruptReport::end() { state_->reporter->suite_finished({{}, Seconds(0), {}}); }

}  // namespace torvik
