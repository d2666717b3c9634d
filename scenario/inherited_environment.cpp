/*
 * Picks the variables that changes_behaviour accepts out of an environment block and joins them
 * into one line with their values quoted.
 */
#include "scenario/inherited_environment.hpp"

#include "base/quoted.hpp"
#include "base/utf8.hpp"

#include <string_view>

namespace torvik {

namespace {

// Names match whole and by case; only LC_ is a prefix, so LC_ALL counts while LCX and MY_LC_ALL do
// not.
bool changes_behaviour(std::string_view name) {
    return name == "PYTHONUNBUFFERED" || name == "LANG" || name == "LANGUAGE" || name == "TMPDIR" ||
           name.starts_with("LC_");
}

}  // namespace

std::string behaviour_variables(const char* const* environment) {
    std::string out;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The first '=' ends the name, so a value may contain more of them.
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || !changes_behaviour(text.substr(0, equals)))
            continue;
        if (!out.empty()) out += ", ";
        out += std::string(text.substr(0, equals)) + "=" +
               quoted_form(decode_utf8_lossy(text.substr(equals + 1)));
    }
    return out;
}

}  // namespace torvik
