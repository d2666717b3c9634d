// CaseContext: what the runner hands a case for one run: the plan it is to run under (in), and
// the record it keeps as it goes (out). The runner makes a fresh one for every run; the case
// reads and writes it on its own thread, and the runner reads the record once that thread has
// ended.
#pragma once

#include "contract/run_record.hpp"

#include <cstdint>
#include <optional>

namespace torvik {

// How the runner asks the case to run this time: under the fixed schedule, or, in an
// exploration or a replay, under the schedule drawn from a seed.
struct RunPlan {
    std::optional<std::uint64_t> seed;  // none: the fixed schedule
};

struct CaseContext {
    RunPlan plan;
    RunRecord record;
};

}  // namespace torvik
