// The quoted form of a text, as failure messages show texts and compared values:
// between double quotes, with \" \\ \n \r \t \0 and \u{hex} for every other control or
// non-printable character; everything else is copied unchanged. The plain form, as a failure
// message shows a plim's own words. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace torvik {

// text must be valid UTF-8 (the system's texts are); a byte that does not start a valid
// sequence is shown as \x{hex} so that nothing is hidden.
std::string quoted_form(std::string_view text);

// The plain form: printable text as it is (quotation marks and backslashes too), every control
// or non-printable character but the line feed escaped as the quoted form escapes it (\r, \t,
// \u{1b}, \x{ff}, ...), and each line feed followed by `indent`. No escape sequence or carriage
// return reaches a terminal, and with an indent that no report line has, no line of the text
// can pass for one.
std::string plain_form(std::string_view text, std::string_view indent);

// The quoted form of a text of at most 2 * kept bytes; of a longer one, the quoted form of its
// first and of its last kept bytes (cut back to whole UTF-8 sequences) with the number of bytes
// between them: "head" ... 536870912 bytes left out ... "tail".
std::string quoted_excerpt(std::string_view text, std::size_t kept = 4096);
// The same excerpt of a text longer than 2 * kept bytes, from its ends alone: head holds its
// first kept + 1 bytes (the last tells whether the cut splits a sequence), tail its last kept
// bytes, and size is the whole text's.
std::string quoted_excerpt_of_ends(std::string_view head, std::size_t size, std::string_view tail,
                                   std::size_t kept);

}  // namespace torvik
