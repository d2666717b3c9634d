// Counting the marker: non-overlapping occurrences, scanning from the left and resuming after
// the end of each match. Pure function, any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvik {

// `needle` must not be empty.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);

}  // namespace torvik
