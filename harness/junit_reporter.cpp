#include "harness/junit_reporter.hpp"

#include "harness/xml_text.hpp"

#include <cstdio>

namespace torvik {

namespace {

std::string format_time(Seconds time) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", time.count());
    return buffer;
}

class JunitReporter final : public Reporter {
public:
    JunitReporter(const ReportSettings& settings, ReportSink sink)
        : suite_name_(xml_attribute(settings.suite_name)), show_output_(settings.show_output),
          sink_(std::move(sink)) {}

    void suite_started(const SuiteStarted&) override {}
    void case_started(const CaseStarted&) override {}

    void case_finished(const CaseFinished& event) override {
        const CaseRegistration& registration = event.registration;
        const CaseResult& result = event.result;
        cases_ += "    <testcase classname=\"" + suite_name_ + "\" name=\"" +
                  xml_attribute(registration.name) + "\" file=\"" +
                  xml_attribute(registration.source_path) + "\" line=\"" +
                  std::to_string(registration.start_line) + "\" time=\"" +
                  format_time(result.exec_time) + "\"";
        std::string body;
        if (result.status == CaseStatus::ignored) {
            body += "      <skipped";
            if (registration.ignore_message)
                body += " message=\"" + xml_attribute(*registration.ignore_message) + "\"";
            body += "/>\n";
        }
        if (result.status == CaseStatus::failed && result.failure) {
            const FailureDetails& failure = *result.failure;
            const std::string position =
                failure.file + ":" + std::to_string(failure.line) + ":" +
                std::to_string(failure.column);
            body += "      <failure type=\"failure\" message=\"" + xml_attribute(failure.message) +
                    "\">" + xml_text("at " + position + "\n" + failure.message) + "</failure>\n";
        }
        const bool show = result.status == CaseStatus::failed ||
                          (result.status == CaseStatus::ok && show_output_);
        if (show && result.output && !result.output->empty())
            body += "      <system-out>" + xml_text(*result.output) + "</system-out>\n";
        cases_ += body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n";
    }

    void suite_finished(const SuiteFinished& event) override {
        const SuiteCounts& counts = event.counts;
        const std::string attributes =
            "name=\"" + suite_name_ + "\" tests=\"" +
            std::to_string(counts.passed + counts.failed + counts.ignored) + "\" failures=\"" +
            std::to_string(counts.failed) + "\" errors=\"0\" skipped=\"" +
            std::to_string(counts.ignored) + "\" time=\"" + format_time(event.exec_time) + "\"";
        sink_("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites " + attributes + ">\n"
              "  <testsuite " + attributes + ">\n" +
              cases_ +
              "  </testsuite>\n"
              "</testsuites>\n");
    }

private:
    std::string suite_name_;
    bool show_output_;
    ReportSink sink_;
    std::string cases_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings, ReportSink sink) {
    return std::make_unique<JunitReporter>(settings, std::move(sink));
}

}  // namespace torvik
