// count_occurrences against a scan of every position that skips past each match, on the flat
// text and on the same text in chunks (whose ends then fall inside matches too).
// Input: one control byte, then the needle, then the haystack. The control byte gives the
// needle's length and the chunk size and, with its top bit, folds every byte to 'a' or 'b' so
// that overlapping and adjacent matches are common.
#include "scenario/occurrences.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::size_t reference_count(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = 0; at + needle.size() <= haystack.size();) {
        if (haystack.compare(at, needle.size(), needle) == 0) {
            ++count;
            at += needle.size();
        } else {
            ++at;
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t control = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (control & 0x80)
        for (char& c : rest) c = (c & 1) ? 'b' : 'a';
    const std::size_t needle_length = 1 + (control & 0x7F) % rest.size();
    const std::string_view needle = std::string_view(rest).substr(0, needle_length);
    const std::string_view haystack = std::string_view(rest).substr(needle_length);

    const std::size_t want = reference_count(haystack, needle);
    const std::size_t got = torvik::count_occurrences(haystack, needle);
    torvik::ChunkedText chunked(1 + (control & 0x0F));
    chunked.append(haystack);
    const std::size_t got_chunked = torvik::count_occurrences(chunked, needle);
    if (got != want || got_chunked != want) {
        std::fprintf(stderr, "fuzz_count: counted %zu (in chunks %zu), the reference %zu\n", got,
                     got_chunked, want);
        std::abort();
    }
    return 0;
}
