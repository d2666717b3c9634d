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

}  // namespace torvik
