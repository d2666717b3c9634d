// UTF-8 stepping, validation and lossy decoding. Pure functions, any thread.
// Lossy decoding replaces each maximal subpart of an ill-formed sequence with one U+FFFD,
// the substitution practice the Unicode Standard recommends (and Python's "replace" follows).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvik {

// One step through UTF-8 text from `at` (which must be < text.size()): a well-formed
// sequence gives its code point; an ill-formed one gives valid = false and the length of
// its maximal subpart (at least 1).
struct Utf8Step {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
Utf8Step utf8_step(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace torvik
