// The quoted form of a text, as failure messages show texts and compared values:
// between double quotes, with \" \\ \n \r \t \0 and \u{hex} for every other control or
// non-printable character; everything else is copied unchanged. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace torvik {

// text must be valid UTF-8 (the system's texts are); a byte that does not start a valid
// sequence is shown as \x{hex} so that nothing is hidden.
std::string quoted_form(std::string_view text);

// The quoted form of a text of at most 2 * kept bytes; of a longer one, the quoted form of its
// first and of its last kept bytes (cut back to whole UTF-8 sequences) with the number of bytes
// between them: "head" ... 536870912 bytes left out ... "tail".
std::string quoted_excerpt(std::string_view text, std::size_t kept = 4096);

}  // namespace torvik
