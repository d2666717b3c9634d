#include "harness/junit_reporter.hpp"

#include "harness/record_text.hpp"
#include "harness/xml_text.hpp"

#include <unistd.h>
#include <climits>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

namespace torvik {

namespace {

std::string format_time(Seconds time) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", time.count());
    return buffer;
}

// Local time without a zone, as the JUnit schema has it: "2024-05-01T13:45:10".
std::string iso_timestamp(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    char buffer[32] = {};
    if (::localtime_r(&seconds, &local) == nullptr) return {};
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

std::string host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return buffer;
}

using Properties = std::vector<std::pair<std::string, std::string>>;

// A properties element at the given indent; nothing when there are none.
std::string properties_element(const Properties& properties, std::string_view indent) {
    if (properties.empty()) return {};
    std::string out = std::string(indent) + "<properties>\n";
    for (const auto& [name, value] : properties)
        out += std::string(indent) + "  <property name=\"" + xml_attribute(name) + "\" value=\"" +
               xml_attribute(value) + "\"/>\n";
    return out + std::string(indent) + "</properties>\n";
}

Properties case_properties(const RunRecord& record) {
    Properties properties;
    if (!record.plim_path.empty()) properties.emplace_back("plim", record.plim_path);
    for (const RecordProperty& property : record.properties)
        if (auto text = property_text(property.value))
            properties.emplace_back(property.name, *text);
    if (record.seed) properties.emplace_back("seed", std::to_string(*record.seed));
    if (!record.schedule.empty()) properties.emplace_back("schedule", record.schedule);
    return properties;
}

class JunitReporter final : public Reporter {
public:
    JunitReporter(const ReportSettings& settings, ReportSink sink)
        : suite_name_(xml_attribute(settings.suite_name)),
          about_(settings.about),
          show_output_(settings.show_output),
          program_(settings.program.empty() ? "torvik" : settings.program),
          sink_(std::move(sink)) {}

    void suite_started(const SuiteStarted& event) override {
        timestamp_ = iso_timestamp(event.started_at);
    }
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
        if (result.status != CaseStatus::ignored)
            body += properties_element(case_properties(result.record), "      ");
        if (result.status == CaseStatus::ignored) {
            body += "      <skipped";
            if (registration.ignore_message)
                body += " message=\"" + xml_attribute(*registration.ignore_message) + "\"";
            body += "/>\n";
        }
        if (result.status == CaseStatus::failed && result.failure) {
            const FailureDetails& failure = *result.failure;
            const std::string position = failure.file + ":" + std::to_string(failure.line) + ":" +
                                         std::to_string(failure.column);
            std::string text = "at " + position + "\n" + failure.message;
            // The command the exploration's summary gives, where a CI server shows the failure.
            if (result.record.seed && result.replayable)
                text += "\nreplay the failing run: " + program_ + " --seed " +
                        std::to_string(*result.record.seed);
            body += "      <failure type=\"failure\" message=\"" + xml_attribute(failure.message) +
                    "\">" + xml_text(text) + "</failure>\n";
        }
        const bool show = result.status == CaseStatus::failed ||
                          (result.status == CaseStatus::ok && show_output_);
        if (show && result.output && !result.output->empty())
            body += "      <system-out>" + xml_text(*result.output) + "</system-out>\n";
        if (const std::string record = record_text(result.record); !record.empty())
            body += "      <system-err>" + xml_text(record) + "</system-err>\n";
        cases_ += body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n";
    }

    void suite_finished(const SuiteFinished& event) override {
        const SuiteCounts& counts = event.counts;
        // A case that the filters left out is a skipped testcase here, as the pretty report
        // counts it among the skipped.
        for (const CaseRegistration* registration : event.filtered_out)
            cases_ +=
                "    <testcase classname=\"" + suite_name_ + "\" name=\"" +
                xml_attribute(registration->name) + "\" file=\"" +
                xml_attribute(registration->source_path) + "\" line=\"" +
                std::to_string(registration->start_line) +
                "\" time=\"0\">\n      <skipped message=\"filtered out\"/>\n    </testcase>\n";
        const std::size_t skipped = counts.ignored + event.filtered_out.size();
        const std::string attributes = "name=\"" + suite_name_ + "\" tests=\"" +
                                       std::to_string(counts.passed + counts.failed + skipped) +
                                       "\" failures=\"" + std::to_string(counts.failed) +
                                       "\" errors=\"0\" skipped=\"" + std::to_string(skipped) +
                                       "\" time=\"" + format_time(event.exec_time) + "\"";
        std::string suite_attributes = attributes;
        if (!timestamp_.empty()) suite_attributes += " timestamp=\"" + timestamp_ + "\"";
        if (const std::string host = host_name(); !host.empty())
            suite_attributes += " hostname=\"" + xml_attribute(host) + "\"";
        Properties suite_properties = {{"torvik_version", about_.version}};
        if (!about_.plim_path.empty()) suite_properties.emplace_back("plim", about_.plim_path);
        sink_(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites " +
            attributes +
            ">\n"
            "  <testsuite " +
            suite_attributes + ">\n" + properties_element(suite_properties, "    ") + cases_ +
            "  </testsuite>\n"
            "</testsuites>\n");
    }

private:
    std::string suite_name_;
    About about_;
    bool show_output_;
    std::string program_;
    ReportSink sink_;
    std::string timestamp_;
    std::string cases_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings, ReportSink sink) {
    return std::make_unique<JunitReporter>(settings, std::move(sink));
}

}  // namespace torvik
