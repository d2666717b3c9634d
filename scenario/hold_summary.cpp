#include "scenario/hold_summary.hpp"

#include <any>

namespace torvik {

const HoldSummary* hold_summary(const RunRecord& record) {
    return std::any_cast<HoldSummary>(&record.case_data);
}

void keep_hold_summary(RunRecord& record, HoldSummary summary) {
    record.case_data = std::move(summary);
}

}  // namespace torvik
