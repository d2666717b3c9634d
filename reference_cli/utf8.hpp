// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
// Pure function; any thread.
#pragma once

#include <string_view>

namespace torvik::refcli {

bool is_valid_utf8(std::string_view bytes);

}  // namespace torvik::refcli
