/*
 * Copies the colour variables into plain values, from which use_color decides without reading the
 * environment itself.
 */
#include "harness/color.hpp"

#include <cstdlib>

namespace torvik {

namespace {

// Copied because later environment changes may overwrite getenv's storage.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

ColorEnvironment ColorEnvironment::from_process() {
    return {variable("NO_COLOR"), variable("CLICOLOR_FORCE"), variable("TERM")};
}

bool use_color(ColorWhen when, bool to_terminal, const ColorEnvironment& env) {
    switch (when) {
    case ColorWhen::always: return true;
    case ColorWhen::never: return false;
    case ColorWhen::automatic: break;
    }
    if (set_and_not_empty(env.no_color)) return false;
    // CLICOLOR_FORCE=0 does not forbid colour: it falls through to the checks below.
    if (set_and_not_empty(env.clicolor_force) && *env.clicolor_force != "0") return true;
    // An unset TERM compares unequal, so to_terminal decides.
    if (env.term == "dumb") return false;
    return to_terminal;
}

}  // namespace torvik
