#include "scenario/occurrences.hpp"

namespace torvik {

namespace {

// The same scan over any text with find(needle, from) and an npos of std::string_view's.
template <class Text>
std::size_t count_in(const Text& haystack, std::string_view needle) {
    static_assert(Text::npos == std::string_view::npos);
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != Text::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

}  // namespace

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
    return count_in(haystack, needle);
}

std::size_t count_occurrences(const ChunkedText& haystack, std::string_view needle) {
    return count_in(haystack, needle);
}

}  // namespace torvik
