/*
 * Turns the events of a run into lines of JSON and hands each to the sink as it comes. Each
 * handler builds an ordered object, whose members print in the order they are added, and passes it
 * through emit() and json_line(). Beside the lines, the reporter keeps the running case, the start
 * times and the counts. From these and its event, interrupted() makes the closing lines, which it
 * returns as text instead of sending them to the sink. The handlers count on suite_started()
 * coming first and on a case's start coming before its finish.
 */
#include "harness/json_reporter.hpp"

#include "base/utf8.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>

namespace torvik {

namespace {

using Json = nlohmann::ordered_json;

// "2024-05-01T13:45:10Z": the wall clock at the start, in UTC.
std::string utc_timestamp(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    char buffer[32] = "";
    // gmtime_r gives null when the year does not fit in a tm; started_at is then an empty string,
    // not a missing member.
    if (::gmtime_r(&seconds, &utc) == nullptr) return {};
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

class JsonReporter final : public Reporter {
public:
    JsonReporter(const ReportSettings& settings, ReportSink sink)
        : show_output_(settings.show_output), about_(settings.about), sink_(std::move(sink)) {}

    void suite_started(const SuiteStarted& event) override {
        // Durations are measured on the steady clock, so that a change of the wall clock during
        // the run cannot distort them.
        suite_began_ = Clock::now();
        emit({{"type", "suite"},
              {"event", "started"},
              {"test_count", event.test_count},
              {"started_at", utc_timestamp(event.started_at)},
              {"plim", text_or_null(about_.plim_path)},
              {"version", about_.version}});
    }

    void case_started(const CaseStarted& event) override {
        // Kept as a pointer, not a copy: the registration must stay alive until case_finished()
        // clears it, since interrupted() reads its name.
        running_ = &event.registration;
        case_began_ = Clock::now();
        emit({{"type", "test"}, {"event", "started"}, {"name", name_of(event.registration)}});
    }

    void case_finished(const CaseFinished& event) override {
        const CaseResult& result = event.result;
        // From here the case counts as ended: an interruption that comes later writes the suite's
        // line alone, with this case in its counts.
        running_ = nullptr;
        // The conditional picks one of the three counters and ++ raises it in place; a status that
        // is neither ok nor failed counts as ignored.
        ++(result.status == CaseStatus::ok       ? counts_.passed
           : result.status == CaseStatus::failed ? counts_.failed
                                                 : counts_.ignored);
        Json line = {{"type", "test"}};
        switch (result.status) {
        case CaseStatus::ok:
            line["event"] = "ok";
            line["name"] = name_of(event.registration);
            line["exec_time"] = result.exec_time.count();
            if (show_output_) line["stdout"] = output_of(result);
            add_record(line, result.record);
            break;
        case CaseStatus::failed: {
            line["event"] = "failed";
            line["name"] = name_of(event.registration);
            line["exec_time"] = result.exec_time.count();
            // Stands in when a failed case carries no details, so that message, file, line and
            // column are still written. It is a named object because `failure` refers to it until
            // the block ends.
            const FailureDetails none;
            const FailureDetails& failure = result.failure ? *result.failure : none;
            line["message"] = decode_utf8_lossy(failure.message);
            line["file"] = decode_utf8_lossy(failure.file);
            line["line"] = failure.line;
            line["column"] = failure.column;
            line["stdout"] = output_of(result);
            add_record(line, result.record);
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
        // Failures alone decide the event: 3 passed, 0 failed and 2 ignored still end as "ok".
        emit({{"type", "suite"},
              {"event", counts.failed == 0 ? "ok" : "failed"},
              {"passed", counts.passed},
              {"failed", counts.failed},
              {"ignored", counts.ignored},
              {"filtered_out", counts.filtered_out},
              {"exec_time", event.exec_time.count()}});
    }

    // The running case's end, then the suite's, each as "interrupted" with the interrupt's line.
    std::string interrupted(const Interruption& event) override {
        // One reading serves both lines, so the case's time and the suite's end at the same
        // moment.
        const auto now = Clock::now();
        const std::string message = decode_utf8_lossy(event.line);
        std::string text;
        if (running_ != nullptr)
            text = json_line({{"type", "test"},
                              {"event", "interrupted"},
                              {"name", name_of(*running_)},
                              {"exec_time", Seconds(now - case_began_).count()},
                              {"signal", event.signal},
                              {"message", message}}) +
                   "\n";
        return text +
               json_line({{"type", "suite"},
                          {"event", "interrupted"},
                          {"signal", event.signal},
                          {"message", message},
                          {"passed", counts_.passed},
                          {"failed", counts_.failed},
                          {"ignored", counts_.ignored},
                          {"exec_time", Seconds(now - suite_began_).count()}}) +
               "\n";
    }

private:
    static Json text_or_null(const std::string& text) {
        return text.empty() ? Json(nullptr) : Json(decode_utf8_lossy(text));
    }

    // Null covers three cases: the record has no such property, its text is empty, or it holds
    // something other than text or a count.
    static Json value_of(const PropertyValue* value) {
        if (value == nullptr) return nullptr;
        if (const auto* text = std::get_if<std::string>(value)) return text_or_null(*text);
        if (const auto* count = std::get_if<std::uint64_t>(value)) return *count;
        return nullptr;
    }

    // The run record's members, after the event's own: first the properties that every record
    // carries (null where the run set none), then any other the case set.
    void add_record(Json& line, const RunRecord& record) const {
        for (const std::string_view name : about_.record_names.properties)
            line[std::string(name)] = value_of(record.find(name));
        // A name that the line already has is passed over, whether the loop above wrote it or the
        // event did, as with "exec_time". With only a listed, and a=1 and b=2 in the record, the
        // first loop writes a and this one adds b.
        for (const RecordProperty& property : record.properties)
            if (!line.contains(property.name)) line[property.name] = value_of(&property.value);
        // Made as an array from the start: a default Json is null, and a record without steps
        // would then print null instead of [].
        Json timeline = Json::array();
        // Dividing by 1000.0 keeps the fraction: an offset count of 1500 becomes 1.5.
        for (const TimelineEvent& event : record.timeline)
            timeline.push_back({{"offset_ms", static_cast<double>(event.offset.count()) / 1000.0},
                                {"step", decode_utf8_lossy(event.step)},
                                {"what", decode_utf8_lossy(event.what)}});
        line["timeline"] = std::move(timeline);
        Json warnings = Json::array();
        for (const std::string& warning : record.warnings)
            warnings.push_back(decode_utf8_lossy(warning));
        line["warnings"] = std::move(warnings);
        Json error_outputs = Json::array();
        for (const ErrorOutput& error : record.error_outputs)
            error_outputs.push_back({{"call", decode_utf8_lossy(error.call)},
                                     {"tail", decode_utf8_lossy(error.tail)},
                                     {"truncated", error.truncated}});
        line["error_outputs"] = std::move(error_outputs);
        line["plim"] = text_or_null(record.plim_path);
        // A string: JSON readers that hold numbers as doubles (jq, JavaScript) would round it.
        if (record.seed) line["seed"] = std::to_string(*record.seed);
        if (!record.schedule.empty()) line["schedule"] = decode_utf8_lossy(record.schedule);
    }

    static std::string name_of(const CaseRegistration& registration) {
        return decode_utf8_lossy(registration.name);
    }

    static std::string output_of(const CaseResult& result) {
        return result.output ? decode_utf8_lossy(*result.output) : std::string();
    }

    void emit(const Json& line) { sink_(json_line(line) + "\n"); }

    using Clock = std::chrono::steady_clock;

    bool show_output_;
    About about_;
    ReportSink sink_;
    SuiteCounts counts_;  // of the cases finished so far
    // Set at construction too, so that an interruption before suite_started() has a start to
    // measure from.
    Clock::time_point suite_began_ = Clock::now();
    const CaseRegistration* running_ = nullptr;  // between its case_started and case_finished
    // Has a meaning only while running_ is not null.
    Clock::time_point case_began_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(const ReportSettings& settings, ReportSink sink) {
    return std::make_unique<JsonReporter>(settings, std::move(sink));
}

std::string json_line(const nlohmann::ordered_json& value) {
    // An indent of -1 puts the whole value on one line, and dump() escapes line breaks inside
    // strings, so one object stays one line. Without the replace handler it would throw on invalid
    // UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace torvik
