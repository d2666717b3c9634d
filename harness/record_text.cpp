/*
 * Builds each text by appending to a string. record_text keeps a fixed order, with seed, schedule,
 * timeline and warnings ahead of the standard error tails, and a part with nothing to show adds
 * nothing, not even its heading. timeline_line leaves out the line end, so record_text adds it.
 */
#include "harness/record_text.hpp"

#include "base/quoted.hpp"

#include <cstdio>
#include <cstdlib>

namespace torvik {

namespace {

// Each line of text in the quoted form, indented by four spaces: the bytes are the plim's, and
// an escape sequence, a carriage return or a forged report line must not reach a terminal.
std::string quoted_lines(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        out += "    ";
        out += quoted_form(line);
        out += '\n';
        // On the last line without a line end, end is npos and end + 1 would wrap to 0, so the
        // loop would never finish. A closing line end adds no blank line: "a\nb" and "a\nb\n" both
        // give two.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

}  // namespace

std::string timeline_line(const TimelineEvent& event) {
    const auto micros = event.offset.count();
    char offset[40];
    // The sign stands apart from the padded number, so signs share one column: 512345 gives "+
    // 512.3", -1500 gives "-    1.5".
    std::snprintf(offset, sizeof offset, "%c%7.1f", micros < 0 ? '-' : '+',
                  static_cast<double>(std::llabs(micros)) / 1000.0);
    return "    " + std::string(offset) + " ms  " + event.step + "  " + event.what;
}

std::string record_text(const RunRecord& record) {
    std::string out;
    if (record.seed) out += "seed: " + std::to_string(*record.seed) + "\n";
    if (!record.schedule.empty()) out += "schedule: " + record.schedule + "\n";
    if (!record.timeline.empty()) {
        out += "timeline:\n";
        for (const TimelineEvent& event : record.timeline) out += timeline_line(event) + "\n";
    }
    for (const std::string& warning : record.warnings) out += "warning: " + warning + "\n";
    for (const ErrorOutput& error : record.error_outputs) {
        if (error.tail.empty()) continue;
        out += "stderr of " + error.call + (error.truncated ? " (truncated):\n" : ":\n");
        out += quoted_lines(error.tail);
    }
    return out;
}

std::optional<std::string> property_text(const PropertyValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* count = std::get_if<std::uint64_t>(&value)) return std::to_string(*count);
    return std::nullopt;
}

std::string outcome_line(const RecordNames& names, const RunRecord& record) {
    // An empty verb would leave a bare " by: ".
    if (names.outcome_verb.empty()) return "outcome: " + record.outcome;
    return std::string(names.outcome_verb) + " by: " + record.outcome;
}

}  // namespace torvik
