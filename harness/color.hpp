// Whether the report is painted: --color always and never decide; under auto the conventions
// of the environment do (NO_COLOR, CLICOLOR_FORCE, TERM=dumb), else whether the report goes to
// a terminal. Pure functions, any thread.
#pragma once

#include "harness/options.hpp"

#include <optional>
#include <string>

namespace torvik {

// The variables that bear on colour; none: unset.
struct ColorEnvironment {
    std::optional<std::string> no_color{};
    std::optional<std::string> clicolor_force{};
    std::optional<std::string> term{};

    static ColorEnvironment from_process();
};

// NO_COLOR (any non-empty value) wins over CLICOLOR_FORCE (non-empty and not "0"), which wins
// over TERM=dumb and over a report that is not on a terminal.
bool use_color(ColorWhen when, bool to_terminal, const ColorEnvironment& env);

}  // namespace torvik
