// The environment of a child, built as a text array before it is started (no setenv in this
// process, where other threads run). Shared by Child::spawn and Child::spawn_held. Any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace torvik::detail {

// `inherited` (NAME=value entries) with each pair of `settings` applied in order, replacing an
// entry of the same name in place or appending.
std::vector<std::string> child_environment(
    const char* const* inherited, const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace torvik::detail
