#include "explore/warning_tally.hpp"

#include <set>

namespace torvik {

namespace {

// The unique part of a temporary directory's name (tmp.a1B2c3, torvik-explore.Zz9y8X): the six
// letters and digits after the dot that ends a name's prefix, up to the end of the name.
constexpr std::size_t unique_part = 6;

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The length of the unique part that starts at `at`, right after a dot; 0 when there is none.
std::size_t unique_part_at(std::string_view text, std::size_t at) {
    if (at + unique_part > text.size()) return 0;
    for (std::size_t i = at; i < at + unique_part; ++i)
        if (!name_char(text[i])) return 0;
    const std::size_t end = at + unique_part;
    return end == text.size() || !name_char(text[end]) ? unique_part : 0;
}

}  // namespace

std::string warning_kind(std::string_view warning) {
    std::string kind;
    bool in_number = false;
    for (std::size_t at = 0; at < warning.size(); ++at) {
        const char c = warning[at];
        // A home's path differs from run to run only by its unique part: "tmp.X".
        if (c == '.' && kind.ends_with("tmp") && unique_part_at(warning, at + 1) > 0) {
            kind += ".X";
            at += unique_part;
            in_number = false;
            continue;
        }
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
        if (!seen.insert(kind).second) continue;
        WarningKindCount& count = by_kind[std::move(kind)];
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

}  // namespace torvik
