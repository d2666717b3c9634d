/*
 * Writes the selected cases as a list, in the order given, either as one JSON object a line or as
 * plain names. The JSON goes through the json report's json_line(), so both have the same one-line
 * form and the same handling of invalid UTF-8.
 */
#include "harness/listing.hpp"

#include "harness/json_reporter.hpp"

#include <nlohmann/json.hpp>

namespace torvik {

namespace {

nlohmann::ordered_json listing_object(const CaseRegistration& r) {
    nlohmann::ordered_json object = {
        {"name", std::string(r.name)},
        {"source_path", std::string(r.source_path)},
        {"start_line", r.start_line},
        {"start_col", r.start_col},
        {"end_line", r.end_line},
        {"end_col", r.end_col},
        {"ignore", r.ignore},
        {"ignore_message", nullptr},
        {"expected_outcome",
         r.expected_outcome == ExpectedOutcome::must_fail ? "must_fail" : "must_complete"},
        // Every registered case runs: none is only compiled or built.
        {"compile_only", false},
        {"build_only", false},
        {"kind", r.kind == CaseKind::integration_test ? "integration_test" : "unit_test"},
    };
    // Replaces the null set above, so the member is there for every case and keeps its place in
    // the order.
    if (r.ignore_message) object["ignore_message"] = std::string(*r.ignore_message);
    return object;
}

}  // namespace

std::optional<std::string> listing_refused(ReportFormat format) {
    if (format != ReportFormat::junit) return std::nullopt;
    return "--list has no junit form (a JUnit report is of runs): list with --format json or "
           "pretty";
}

std::string listing(std::span<const SelectedCase> selected, ReportFormat format) {
    std::string out;
    for (const SelectedCase& entry : selected) {
        // Only filtered-out cases are dropped; an ignored case that was selected as such is still
        // listed.
        if (entry.disposition == Disposition::filtered_out) continue;
        const CaseRegistration& registration = *entry.registration;
        // Every format other than json takes the plain form, so callers ask listing_refused()
        // first to keep junit out.
        if (format == ReportFormat::json)
            out += json_line(listing_object(registration)) + "\n";
        else
            out += std::string(registration.name) + ": test\n";
    }
    return out;
}

}  // namespace torvik
