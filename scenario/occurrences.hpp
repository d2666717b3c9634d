// Counting the marker: non-overlapping occurrences, scanning from the left and resuming after
// the end of each match, in a flat text or in the listener's chunked one (matches across chunk
// ends count too). Pure functions, any thread.
#pragma once

#include "process/chunked_text.hpp"

#include <cstddef>
#include <string_view>

namespace torvik {

// `needle` must not be empty.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);
std::size_t count_occurrences(const ChunkedText& haystack, std::string_view needle);

}  // namespace torvik
