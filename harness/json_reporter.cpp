#include "harness/json_reporter.hpp"

#include "base/utf8.hpp"

#include <nlohmann/json.hpp>

namespace torvik {

namespace {

using Json = nlohmann::ordered_json;

class JsonReporter final : public Reporter {
public:
    JsonReporter(const ReportSettings& settings, ReportSink sink)
        : show_output_(settings.show_output), sink_(std::move(sink)) {}

    void suite_started(const SuiteStarted& event) override {
        emit({{"type", "suite"}, {"event", "started"}, {"test_count", event.test_count}});
    }

    void case_started(const CaseStarted& event) override {
        emit({{"type", "test"}, {"event", "started"}, {"name", name_of(event.registration)}});
    }

    void case_finished(const CaseFinished& event) override {
        const CaseResult& result = event.result;
        Json line = {{"type", "test"}};
        switch (result.status) {
        case CaseStatus::ok:
            line["event"] = "ok";
            line["name"] = name_of(event.registration);
            line["exec_time"] = result.exec_time.count();
            if (show_output_) line["stdout"] = output_of(result);
            break;
        case CaseStatus::failed: {
            line["event"] = "failed";
            line["name"] = name_of(event.registration);
            line["exec_time"] = result.exec_time.count();
            const FailureDetails none;
            const FailureDetails& failure = result.failure ? *result.failure : none;
            line["message"] = decode_utf8_lossy(failure.message);
            line["file"] = decode_utf8_lossy(failure.file);
            line["line"] = failure.line;
            line["column"] = failure.column;
            line["stdout"] = output_of(result);
            break;
        }
        case CaseStatus::ignored:
            line["event"] = "ignored";
            line["name"] = name_of(event.registration);
            break;
        }
        emit(line);
    }

    void suite_finished(const SuiteFinished& event) override {
        const SuiteCounts& counts = event.counts;
        emit({{"type", "suite"},
              {"event", counts.failed == 0 ? "ok" : "failed"},
              {"passed", counts.passed},
              {"failed", counts.failed},
              {"ignored", counts.ignored},
              {"filtered_out", counts.filtered_out},
              {"exec_time", event.exec_time.count()}});
    }

private:
    static std::string name_of(const CaseRegistration& registration) {
        return decode_utf8_lossy(registration.name);
    }

    static std::string output_of(const CaseResult& result) {
        return result.output ? decode_utf8_lossy(*result.output) : std::string();
    }

    void emit(const Json& line) { sink_(json_line(line) + "\n"); }

    bool show_output_;
    ReportSink sink_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(const ReportSettings& settings, ReportSink sink) {
    return std::make_unique<JsonReporter>(settings, std::move(sink));
}

std::string json_line(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace torvik
