/*
 * Chooses the reporter for a format and, when settings.file is set, pairs it with a second one for
 * the output file. Both public functions build through one_reporter, which looks only at the
 * format to choose. Events then reach the standard output's reporter first and the file's second,
 * on the same thread.
 */
#include "harness/reporter.hpp"

#include "harness/json_reporter.hpp"
#include "harness/junit_reporter.hpp"
#include "harness/text_reporter.hpp"

namespace torvik {

namespace {

// Two reports of one run: every event to the one, then to the other. An interrupt ends neither:
// each report's end goes to its own output (see make_file_reporter).
class BothReporters final : public Reporter {
public:
    // Neither pointer may be null, as events are forwarded unchecked; make_reporter builds a pair
    // only once settings.file is known to be set.
    BothReporters(std::unique_ptr<Reporter> first, std::unique_ptr<Reporter> second)
        : first_(std::move(first)), second_(std::move(second)) {}

    void suite_started(const SuiteStarted& event) override {
        first_->suite_started(event);
        second_->suite_started(event);
    }
    void case_started(const CaseStarted& event) override {
        first_->case_started(event);
        second_->case_started(event);
    }
    void case_finished(const CaseFinished& event) override {
        first_->case_finished(event);
        second_->case_finished(event);
    }
    void suite_finished(const SuiteFinished& event) override {
        first_->suite_finished(event);
        second_->suite_finished(event);
    }

private:
    std::unique_ptr<Reporter> first_;
    std::unique_ptr<Reporter> second_;
};

std::unique_ptr<Reporter> one_reporter(const ReportSettings& settings, ReportSink sink) {
    switch (settings.format) {
    case ReportFormat::terse:
        return make_text_reporter(TextStyle::terse, settings, std::move(sink));
    case ReportFormat::json: return make_json_reporter(settings, std::move(sink));
    case ReportFormat::junit: return make_junit_reporter(settings, std::move(sink));
    // Leaves the switch for the return below, which also covers a value outside the enumerators.
    case ReportFormat::pretty: break;
    }
    return make_text_reporter(TextStyle::pretty, settings, std::move(sink));
}

}  // namespace

std::unique_ptr<Reporter> make_reporter(const ReportSettings& settings, ReportSink sink) {
    std::unique_ptr<Reporter> out = one_reporter(settings, std::move(sink));
    if (!settings.file) return out;
    return std::make_unique<BothReporters>(std::move(out), make_file_reporter(settings));
}

std::unique_ptr<Reporter> make_file_reporter(const ReportSettings& settings) {
    if (!settings.file) return nullptr;
    // Works on a copy, so the caller's settings keep their own format and color: with json on
    // standard output and junit for the file, only the copy turns to junit.
    ReportSettings file_settings = settings;
    file_settings.format = settings.file->format;
    file_settings.color = false;
    file_settings.file.reset();
    // The sink is copied, not moved, so settings can make another file reporter later.
    return one_reporter(file_settings, settings.file->sink);
}

}  // namespace torvik
