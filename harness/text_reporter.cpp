/*
 * Turns a suite's events into text for a sink, either a line or a single mark per case. Each case
 * is written as soon as it finishes, while the failures, and the passes whose captured output is
 * to be shown, are also copied into a list. When the suite finishes, the held warnings, the kept
 * cases and the closing line go out in one piece. The reporter gathers state from event to event
 * and does not reset it, so an instance serves one suite.
 */
#include "harness/text_reporter.hpp"

#include "harness/record_text.hpp"

#include <cstdio>
#include <vector>

namespace torvik {

namespace {

constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view reset = "\x1b[0m";

// Three decimals, rounded by printf: 0.6074 s gives "0.607s". A text too long for the buffer is
// cut, not written past its end.
std::string format_time(Seconds time) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3fs", time.count());
    return buffer;
}

// "(0.607s)", or for an explored run "(0.607s for run 13 of 16)": one run's time, not the
// exploration's.
std::string time_note(Seconds time, const std::optional<ExploredRun>& explored) {
    std::string note = "(" + format_time(time);
    if (explored)
        note +=
            " for run " + std::to_string(explored->number) + " of " + std::to_string(explored->of);
    return note + ")";
}

// Adds a line end only where the text lacks one: "boom" with or without its line end comes out as
// one ended line, and empty text adds nothing, not even a blank line.
void append_ending_line(std::string& out, std::string_view text) {
    out += text;
    if (!text.empty() && text.back() != '\n') out += '\n';
}

// What the final sections need of a case; the events' references do not outlive them.
struct Finished {
    std::string name;
    CaseResult result;
};

class TextReporter final : public Reporter {
public:
    TextReporter(TextStyle style, const ReportSettings& settings, ReportSink sink)
        : style_(style),
          color_(settings.color),
          show_output_(settings.show_output),
          plim_path_(settings.about.plim_path),
          record_names_(settings.about.record_names),
          sink_(std::move(sink)) {}

    void suite_started(const SuiteStarted& event) override {
        // The terse style has no head at all; in the pretty style head_written keeps it from
        // appearing a second time.
        if (style_ == TextStyle::terse || event.head_written) return;
        sink_(report_head(plim_path_, event.test_count));
    }

    void case_started(const CaseStarted&) override {}

    void case_finished(const CaseFinished& event) override {
        const CaseResult& result = event.result;
        if (style_ == TextStyle::terse) {
            static constexpr std::string_view marks[] = {".", "F", "i"};
            // The status's numeric value is the index, so the marks must follow the order of
            // CaseStatus, and a further status needs a mark here or the read runs past the array.
            // No line end is sent, which keeps the marks on one line.
            sink_(painted(marks[static_cast<int>(result.status)], result.status));
            wrote_marks_ = true;
            // A pass's warnings are shown once the marks' line is done; a failure's, in its
            // section.
            if (result.status == CaseStatus::ok)
                for (const std::string& warning : result.record.warnings)
                    terse_warnings_ += std::string(event.registration.name) + ": " +
                                       painted_warning() + warning + "\n";
        } else {
            // Built whole and sent in one call after the case is over; case_started writes
            // nothing, so a running case is not announced.
            std::string line = "test " + std::string(event.registration.name) + " ... ";
            switch (result.status) {
            case CaseStatus::ok:
                line += painted("ok", result.status) + " " +
                        time_note(result.exec_time, event.explored);
                if (!result.record.outcome.empty())
                    line += "\n  " + outcome_line(record_names_, result.record);
                // A replayed or explored run says which schedule it ran.
                if (result.record.seed) line += "\n  seed: " + std::to_string(*result.record.seed);
                if (!result.record.schedule.empty())
                    line += "\n  schedule: " + result.record.schedule;
                for (const std::string& warning : result.record.warnings)
                    line += "\n  " + painted_warning() + warning;
                break;
            case CaseStatus::failed:
                line += painted("FAILED", result.status) + " " +
                        time_note(result.exec_time, event.explored);
                break;
            case CaseStatus::ignored:
                // No time here, unlike the other two statuses: only the message, if the
                // registration has one.
                line += painted("ignored", result.status);
                if (event.registration.ignore_message)
                    line += ", " + std::string(*event.registration.ignore_message);
                break;
            }
            sink_(line + "\n");
        }
        // A failure is kept in both styles, a pass only with show_output_ on and some output
        // captured, so a "successes:" section needs both. An ignored case is not kept.
        const bool keep = result.status == CaseStatus::failed ||
                          (result.status == CaseStatus::ok && show_output_ && result.output &&
                           !result.output->empty());
        if (keep) finished_.push_back({std::string(event.registration.name), result});
    }

    void suite_finished(const SuiteFinished& event) override {
        std::string out;
        // Ends the open line of marks before the warnings or sections are added; where no mark was
        // written there is no line to end.
        if (wrote_marks_) out += '\n';
        out += terse_warnings_;
        append_section(out, "successes:", CaseStatus::ok);
        append_section(out, "failures:", CaseStatus::failed);
        out += '\n';
        out += closing_line(event.counts);
        out += '\n';
        sink_(out);
    }

private:
    // Without colour the word comes back bare, so no escape bytes reach the text. With it, the
    // reset directly after the word keeps the colour from running into what follows.
    std::string painted(std::string_view word, CaseStatus status) const {
        if (!color_) return std::string(word);
        const std::string_view colour = status == CaseStatus::ok       ? green
                                        : status == CaseStatus::failed ? red
                                                                       : yellow;
        return std::string(colour) + std::string(word) + std::string(reset);
    }

    std::string painted_warning() const {
        if (!color_) return "warning: ";
        return std::string(yellow) + "warning:" + std::string(reset) + " ";
    }

    // Goes through the kept cases in the order they finished and picks those of one status. The
    // title waits for the first match, so a status without kept cases adds nothing, not even a
    // heading.
    void append_section(std::string& out, std::string_view title, CaseStatus status) const {
        bool titled = false;
        for (const Finished& finished : finished_) {
            if (finished.result.status != status) continue;
            if (!titled) {
                out += '\n';
                out += title;
                out += '\n';
                titled = true;
            }
            out += '\n';
            // Position and message appear only where the result holds a failure, the position as
            // file:line:column, such as a.cpp:12:5.
            if (const auto& failure = finished.result.failure) {
                out += "---- " + finished.name + " ----\n";
                out += "at " + failure->file + ":" + std::to_string(failure->line) + ":" +
                       std::to_string(failure->column) + "\n";
                append_ending_line(out, failure->message);
            }
            const auto& output = finished.result.output;
            if (output && !output->empty()) {
                out += "---- " + finished.name + " output ----\n";
                append_ending_line(out, *output);
            }
            if (status == CaseStatus::failed) append_record(out, finished);
        }
    }

    // After the failure's message and output: the plim under test, the timeline, the
    // warnings and each call's stderr tail.
    static void append_record(std::string& out, const Finished& finished) {
        const RunRecord& record = finished.result.record;
        const std::string text = record_text(record);
        // Checked before the heading is written, so that a run with neither a plim path nor record
        // text leaves no bare heading.
        if (record.plim_path.empty() && text.empty()) return;
        out += "---- " + finished.name + " record ----\n";
        if (!record.plim_path.empty()) out += "plim: " + record.plim_path + "\n";
        out += text;
    }

    TextStyle style_;
    bool color_;
    bool show_output_;
    std::string plim_path_;
    RecordNames record_names_;
    ReportSink sink_;
    // Set with each terse mark; tells suite_finished that a line is still open.
    bool wrote_marks_ = false;
    // Filled only in the terse style, one ended line per warning: written at once, they would
    // break up the line of marks.
    std::string terse_warnings_;
    std::vector<Finished> finished_;
};

}  // namespace

std::unique_ptr<Reporter> make_text_reporter(TextStyle style, const ReportSettings& settings,
                                             ReportSink sink) {
    return std::make_unique<TextReporter>(style, settings, std::move(sink));
}

std::string report_head(std::string_view plim_path, std::size_t test_count) {
    std::string head;
    // An empty path leaves this line out. The count picks the word below: 1 gives "running 1
    // case", 0 and 2 give "cases".
    if (!plim_path.empty()) head = "plim under test: " + std::string(plim_path) + "\n";
    return head + "running " + std::to_string(test_count) +
           (test_count == 1 ? " case\n" : " cases\n");
}

std::string closing_line(const SuiteCounts& counts) {
    // Skipped: ignored and filtered out alike, as the JUnit report lists them.
    std::string line = "result: " + std::to_string(counts.passed) + " passed, " +
                       std::to_string(counts.failed) + " failed, " +
                       std::to_string(counts.ignored + counts.filtered_out) + " skipped";
    return line;
}

}  // namespace torvik
