#include "scenario/hold_summary.hpp"

#include <any>

namespace torvik {

std::string hold_points_text(const HoldSummary& summary) {
    std::string text;
    for (const CallHoldPoints& call : summary.points) {
        text += (text.empty() ? "" : ";") + std::string(call_label(call.call)) + ":";
        for (const int rank : call.ranks) text += static_cast<char>('0' + rank);
    }
    return text;
}

std::string holds_made_text(const HoldSummary& summary) {
    std::string text;
    for (const HeldPoint& held : summary.made)
        text += (text.empty() ? "" : ",") + std::string(call_label(held.call)) + ":" +
                std::to_string(held.point);
    return text;
}

const HoldSummary* hold_summary(const RunRecord& record) {
    return std::any_cast<HoldSummary>(&record.case_data);
}

void keep_hold_summary(RunRecord& record, HoldSummary summary) {
    record.case_data = std::move(summary);
}

}  // namespace torvik
