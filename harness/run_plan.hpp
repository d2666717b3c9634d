// RunPlan: how the runner asks the case to run this time: under the fixed schedule, or, in an
// exploration, under the schedule drawn from a seed. The runner sets it before the case's
// thread starts; the case reads it on its thread.
#pragma once

#include <cstdint>
#include <optional>

namespace torvik {

struct RunPlan {
    std::optional<std::uint64_t> seed;  // none: the fixed schedule
};

RunPlan& current_run_plan();

}  // namespace torvik
