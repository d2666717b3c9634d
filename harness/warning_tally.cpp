/*
 * Counts in how many runs each kind of warning came up, taking warnings that differ only in their
 * numbers as one kind, and packs a run's warnings into one tab-separated field and back.
 */
#include "harness/warning_tally.hpp"

#include <set>

namespace torvik {

// Each stretch of digits becomes one N: "took 120 ms" and "took 7 ms" both give "took N ms", and
// "1.5" gives "N.N".
std::string warning_kind(std::string_view warning) {
    std::string kind;
    bool in_number = false;
    for (const char c : warning) {
        const bool digit = c >= '0' && c <= '9';
        if (digit && !in_number) kind += 'N';
        if (!digit) kind += c;
        in_number = digit;
    }
    return kind;
}

void WarningTally::add(const std::vector<std::string>& warnings) {
    if (warnings.empty()) return;
    ++runs_with_warnings;
    std::set<std::string> seen;
    for (const std::string& warning : warnings) {
        std::string kind = warning_kind(warning);
        // A kind repeated within one run counts once.
        if (!seen.insert(kind).second) continue;
        WarningKindCount& count = by_kind[std::move(kind)];
        // The kind's first warning stays as its example, numbers included.
        if (count.runs++ == 0) count.example = warning;
    }
}

std::string WarningTally::text() const {
    if (runs_with_warnings == 0) return {};
    std::string out = "runs with warnings: " + std::to_string(runs_with_warnings) + "\n";
    for (const auto& [kind, count] : by_kind)
        out += "  " + std::to_string(count.runs) + (count.runs == 1 ? " run: " : " runs: ") +
               count.example + "\n";
    return out;
}

std::string warnings_field(const std::vector<std::string>& warnings) {
    std::string field;
    for (const std::string& warning : warnings) {
        if (!field.empty()) field += '\t';
        // Tabs separate warnings, so one inside a warning becomes a blank.
        for (const char c : warning) field += c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
    }
    return field;
}

std::vector<std::string> warnings_from_field(std::string_view field) {
    std::vector<std::string> warnings;
    while (!field.empty()) {
        const std::size_t tab = field.find('\t');
        warnings.emplace_back(field.substr(0, tab));
        // Without a tab the rest was the last warning; npos + 1 would wrap to 0, remove nothing
        // and loop for ever.
        field.remove_prefix(tab == std::string_view::npos ? field.size() : tab + 1);
    }
    return warnings;
}

}  // namespace torvik
