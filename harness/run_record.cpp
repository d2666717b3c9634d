/*
 * Each accessor returns one process-wide object, created on its first call.
 */
#include "harness/run_record.hpp"
#include "harness/run_plan.hpp"

namespace torvik {

RunRecord& current_run_record() {
    static RunRecord record;
    return record;
}

RunPlan& current_run_plan() {
    static RunPlan plan;
    return plan;
}

}  // namespace torvik
