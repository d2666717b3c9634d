// Selection: what becomes of each registered case under the options' filters, --skip and
// --ignored/--include-ignored: it runs, it is reported as ignored, or it is filtered out.
// Pure functions, any thread.
#pragma once

#include "contract/registration.hpp"
#include "harness/options.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvik {

enum class Disposition { run, ignored, filtered_out };

struct SelectedCase {
    const CaseRegistration* registration;
    Disposition disposition;
};

// One entry per registered case, in registration order.
std::vector<SelectedCase> select_cases(std::span<const CaseRegistration> cases,
                                       const Options& options);

// A line (no line feed) when FILTERs were given and no case's name matches one: the run then
// passes with every case skipped, which a typo in a filter should not make look like a pass.
std::optional<std::string> unmatched_filters(std::span<const CaseRegistration> cases,
                                             const Options& options);

}  // namespace torvik
