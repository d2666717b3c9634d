// Selection: what becomes of each registered case under the options' filters, --skip and
// --ignored/--include-ignored: it runs, it is reported as ignored, or it is filtered out.
// Pure function, any thread.
#pragma once

#include "contract/registration.hpp"
#include "harness/options.hpp"

#include <span>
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

}  // namespace torvik
