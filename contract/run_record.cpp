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
    properties.push_back({std::string(name), std::move(value)});
}

const PropertyValue* RunRecord::find(std::string_view name) const {
    const auto found = std::find_if(properties.begin(), properties.end(),
                                    [name](const RecordProperty& p) { return p.name == name; });
    return found == properties.end() ? nullptr : &found->value;
}

}  // namespace torvik
