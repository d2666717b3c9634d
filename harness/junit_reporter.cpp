/*
 * Gathers a whole run in memory and puts out a single XML document at its end. case_finished()
 * appends each case's element to cases_, and nothing reaches the sink until suite_finished() wraps
 * that text with document(), because the totals stand in attributes ahead of the cases.
 * interrupted() builds its text with the same document() from the counts kept so far, but returns
 * it and leaves cases_ as it was. Names, messages and output are escaped where they enter the
 * markup, except the suite name, which is escaped once at construction.
 */
#include "harness/junit_reporter.hpp"

#include "harness/record_text.hpp"
#include "harness/xml_text.hpp"

#include <unistd.h>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

namespace torvik {

namespace {

// Seconds with three decimals: 1.23456 becomes "1.235".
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
    // On failure the timestamp stays empty, and document() then leaves the attribute out.
    if (::localtime_r(&seconds, &local) == nullptr) return {};
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

std::string host_name() {
    // Zero-filled, and gethostname is told of one byte less than there is, so the last byte stays
    // zero and the text is terminated even if a long name is cut.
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

// Collects what a testcase shows as properties, in a fixed order: plim, the record's own, seed,
// schedule. What has no value is left out, where the json report writes null for the properties it
// always lists.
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
    // suite_name_ is stored already escaped, so the code that puts it into attributes must not
    // escape it again. program_ needs a fallback because it begins the replay command in a
    // failure's text.
    JunitReporter(const ReportSettings& settings, ReportSink sink)
        : suite_name_(xml_attribute(settings.suite_name)),
          about_(settings.about),
          show_output_(settings.show_output),
          program_(settings.program.empty() ? "torvik" : settings.program),
          sink_(std::move(sink)) {}

    void suite_started(const SuiteStarted& event) override {
        // Only noted here: the timestamp and the start time are used when the document is made.
        timestamp_ = iso_timestamp(event.started_at);
        suite_began_ = Clock::now();
    }
    void case_started(const CaseStarted& event) override {
        running_ = &event.registration;
        case_began_ = Clock::now();
    }

    void case_finished(const CaseFinished& event) override {
        const CaseRegistration& registration = event.registration;
        const CaseResult& result = event.result;
        // Cleared before the element is built, as the case now belongs to counts_ and cases_; left
        // set, it would be reported a second time by interrupted().
        running_ = nullptr;
        ++(result.status == CaseStatus::ok       ? counts_.passed
           : result.status == CaseStatus::failed ? counts_.failed
                                                 : counts_.ignored);
        // The start tag is left open here, since its end depends on whether the body turns out
        // empty; the last statement of this method closes it.
        cases_ += testcase_start(registration, format_time(result.exec_time));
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
            // File, line and column joined by colons, as in "a.cpp:12:5".
            const std::string position = failure.file + ":" + std::to_string(failure.line) + ":" +
                                         std::to_string(failure.column);
            std::string text = "at " + position + "\n" + failure.message;
            // The command the exploration's summary gives, where a CI server shows the failure.
            if (result.record.seed && result.replayable)
                text += "\nreplay the failing run: " + program_ + " --seed " +
                        std::to_string(*result.record.seed);
            // The message appears twice: alone in the attribute, and in the element's text after
            // the position and before any replay command.
            body += "      <failure type=\"failure\" message=\"" + xml_attribute(failure.message) +
                    "\">" + xml_text(text) + "</failure>\n";
        }
        // A failed case shows its output whatever the settings, a passed one only with
        // show_output_, an ignored one not at all.
        const bool show = result.status == CaseStatus::failed ||
                          (result.status == CaseStatus::ok && show_output_);
        if (show && result.output && !result.output->empty())
            body += "      <system-out>" + xml_text(*result.output) + "</system-out>\n";
        if (const std::string record = record_text(result.record); !record.empty())
            body += "      <system-err>" + xml_text(record) + "</system-err>\n";
        // With nothing inside, the tag closes itself; otherwise the body goes between the start
        // tag and its end tag.
        cases_ += body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n";
    }

    void suite_finished(const SuiteFinished& event) override {
        const SuiteCounts& counts = event.counts;
        // A case that the filters left out is a skipped testcase here, as the pretty report
        // counts it among the skipped.
        for (const CaseRegistration* registration : event.filtered_out)
            cases_ += testcase_start(*registration, "0") +
                      ">\n      <skipped message=\"filtered out\"/>\n    </testcase>\n";
        // The filtered-out cases count as tests and as skipped, to match the elements just added.
        // With 5 passed, 1 failed, 2 ignored and 3 filtered out, tests is 11, failures 1 and
        // skipped 5.
        sink_(document(
            {.tests = counts.passed + counts.failed + counts.ignored + event.filtered_out.size(),
             .failures = counts.failed,
             .skipped = counts.ignored + event.filtered_out.size()},
            event.exec_time, ""));
    }

    // The cases so far, and the one that was running with the interruption as its error, as
    // pytest reports an interrupted session; with none running, the suite's system-err says it.
    std::string interrupted(const Interruption& event) override {
        const auto now = Clock::now();
        // Built from the reporter's own counts, because no SuiteFinished event has come with final
        // ones.
        Tally tally{.tests = counts_.passed + counts_.failed + counts_.ignored,
                    .failures = counts_.failed,
                    .skipped = counts_.ignored};
        std::string last;
        const std::string message = xml_attribute(event.line);
        if (running_ != nullptr) {
            // The running case is not in counts_ yet, so it is added here: after 3 passed cases,
            // an interruption during the fourth gives tests 4 and errors 1.
            ++tally.tests;
            tally.errors = 1;
            last = testcase_start(*running_, format_time(now - case_began_)) +
                   ">\n      <error type=\"interrupted\" message=\"" + message + "\"/>\n" +
                   "    </testcase>\n";
        } else {
            last = "    <system-err>" + xml_text(event.line) + "</system-err>\n";
        }
        // Without a suite_started() there is no start to subtract, and the time is given as 0.000.
        return document(tally, suite_began_ ? now - *suite_began_ : Seconds(0), last);
    }

private:
    using Clock = std::chrono::steady_clock;

    // The zero defaults let a caller name only the totals it has: suite_finished() leaves out
    // errors.
    struct Tally {
        std::size_t tests = 0;
        std::size_t failures = 0;
        std::size_t errors = 0;
        std::size_t skipped = 0;
    };

    // <testcase ... time="..."  without its end.
    std::string testcase_start(const CaseRegistration& registration, std::string_view time) const {
        return "    <testcase classname=\"" + suite_name_ + "\" name=\"" +
               xml_attribute(registration.name) + "\" file=\"" +
               xml_attribute(registration.source_path) + "\" line=\"" +
               std::to_string(registration.start_line) + "\" time=\"" + std::string(time) + "\"";
    }

    // The whole document: the testcases so far, then `last` inside the testsuite.
    std::string document(const Tally& tally, Seconds time, std::string_view last) const {
        // The same totals go on both testsuites and testsuite, as the document holds one suite;
        // timestamp and hostname are added to the inner element only.
        const std::string attributes =
            "name=\"" + suite_name_ + "\" tests=\"" + std::to_string(tally.tests) +
            "\" failures=\"" + std::to_string(tally.failures) + "\" errors=\"" +
            std::to_string(tally.errors) + "\" skipped=\"" + std::to_string(tally.skipped) +
            "\" time=\"" + format_time(time) + "\"";
        std::string suite_attributes = attributes;
        if (!timestamp_.empty()) suite_attributes += " timestamp=\"" + timestamp_ + "\"";
        if (const std::string host = host_name(); !host.empty())
            suite_attributes += " hostname=\"" + xml_attribute(host) + "\"";
        Properties suite_properties = {{"torvik_version", about_.version}};
        if (!about_.plim_path.empty()) suite_properties.emplace_back("plim", about_.plim_path);
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<testsuites " +
               attributes +
               ">\n"
               "  <testsuite " +
               suite_attributes + ">\n" + properties_element(suite_properties, "    ") + cases_ +
               std::string(last) +
               "  </testsuite>\n"
               "</testsuites>\n";
    }

    std::string suite_name_;
    About about_;
    bool show_output_;
    std::string program_;
    ReportSink sink_;
    std::string timestamp_;
    // The finished testcase elements as XML text, already escaped; it grows with every case until
    // the document is made.
    std::string cases_;
    SuiteCounts counts_;  // of the cases finished so far
    std::optional<Clock::time_point> suite_began_;
    const CaseRegistration* running_ = nullptr;  // between its case_started and case_finished
    Clock::time_point case_began_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings, ReportSink sink) {
    return std::make_unique<JunitReporter>(settings, std::move(sink));
}

}  // namespace torvik
