/*
 * Finds properties by name with a linear search and pairs warnings with kinds by index, allowing
 * for texts appended straight to the vector.
 */
#include "contract/run_record.hpp"

#include <algorithm>
#include <utility>

namespace torvik {

void RunRecord::set(std::string_view name, PropertyValue value) {
    const auto found = std::find_if(properties.begin(), properties.end(),
                                    [name](const RecordProperty& p) { return p.name == name; });
    if (found != properties.end()) {
        found->value = std::move(value);
        return;
    }
    // The name is copied, so the caller's buffer need not outlive the call.
    properties.push_back({std::string(name), std::move(value)});
}

const PropertyValue* RunRecord::find(std::string_view name) const {
    const auto found = std::find_if(properties.begin(), properties.end(),
                                    [name](const RecordProperty& p) { return p.name == name; });
    // Points into properties: a later set that appends may reallocate and leave it dangling.
    return found == properties.end() ? nullptr : &found->value;
}

// After one text added alone, a machine warning makes the kinds {run, machine}; unpadded, its kind
// would land on the first text.
void RunRecord::warn(std::string text, WarningKind kind) {
    // The kinds of the warnings that were added as texts alone, then this one's.
    warning_kinds.resize(warnings.size(), WarningKind::run);
    warnings.push_back(std::move(text));
    warning_kinds.push_back(kind);
}

WarningKind RunRecord::kind_of_warning(std::size_t index) const {
    return index < warning_kinds.size() ? warning_kinds[index] : WarningKind::run;
}

std::vector<std::string> RunRecord::strict_warnings() const {
    std::vector<std::string> failing;
    // Counts by warnings, since warning_kinds may be shorter.
    for (std::size_t i = 0; i < warnings.size(); ++i)
        if (kind_of_warning(i) == WarningKind::run) failing.push_back(warnings[i]);
    return failing;
}

}  // namespace torvik
