/*
 * Decides for each registered case whether it runs, is reported as ignored or is filtered out,
 * using only its name, its ignore flag and the options. The name filters and skip patterns are
 * applied first, and the ignored mode judges only what they leave. A second entry point words a
 * note for filters that match no registered name; it shares the name match but leaves the skip
 * patterns and the ignore flag aside.
 */
#include "harness/selection.hpp"

#include "base/quoted.hpp"

#include <algorithm>

namespace torvik {

namespace {

bool matches_filters(std::string_view name, const Options& options) {
    // Without filters every name matches; any_of over an empty list would be false and filter out
    // the whole suite.
    if (options.filters.empty()) return true;
    return std::any_of(options.filters.begin(), options.filters.end(), [&](const std::string& f) {
        return options.exact ? name == f : name.find(f) != std::string_view::npos;
    });
}

bool skipped(std::string_view name, const Options& options) {
    // A pattern matches anywhere in the name, even when options.exact is set.
    return std::any_of(options.skip.begin(), options.skip.end(), [&](const std::string& pattern) {
        return name.find(pattern) != std::string_view::npos;
    });
}

Disposition disposition_of(const CaseRegistration& registration, const Options& options) {
    if (!matches_filters(registration.name, options) || skipped(registration.name, options))
        return Disposition::filtered_out;
    switch (options.ignored) {
    case IgnoredCases::leave_out:
        return registration.ignore ? Disposition::ignored : Disposition::run;
    case IgnoredCases::only:
        // Under only, a case without the ignore flag counts as filtered out, not as ignored.
        return registration.ignore ? Disposition::run : Disposition::filtered_out;
    case IgnoredCases::include: break;
    }
    return Disposition::run;
}

}  // namespace

std::vector<SelectedCase> select_cases(std::span<const CaseRegistration> cases,
                                       const Options& options) {
    std::vector<SelectedCase> selected;
    selected.reserve(cases.size());
    // Each entry points into cases, so the storage behind the span must outlive the result.
    for (const CaseRegistration& registration : cases)
        selected.push_back({&registration, disposition_of(registration, options)});
    return selected;
}

std::optional<std::string> unmatched_filters(std::span<const CaseRegistration> cases,
                                             const Options& options) {
    if (options.filters.empty()) return std::nullopt;
    // One matching name is enough for silence, even if --skip then removes that case.
    if (std::any_of(cases.begin(), cases.end(), [&](const CaseRegistration& registration) {
            return matches_filters(registration.name, options);
        }))
        return std::nullopt;
    std::string filters;
    for (const std::string& filter : options.filters)
        filters += (filters.empty() ? "" : ", ") + quoted_form(filter);
    return "note: the filter matched no case (" + filters + (options.exact ? ", --exact" : "") +
           ")";
}

}  // namespace torvik
