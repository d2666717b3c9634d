/*
 * Checks use_color against a table of option, terminal and environment combinations, each row
 * carrying the expected answer. Together the rows fix the precedence: always or never decides
 * alone; under automatic a non-empty NO_COLOR refuses first, then a CLICOLOR_FORCE other than 0
 * grants, then TERM=dumb refuses, and last the terminal decides.
 */
#include "harness/color.hpp"

#include <gtest/gtest.h>

namespace torvik {
namespace {

struct Row {
    const char* what;
    ColorWhen when;
    bool terminal;
    // A row names only the variables it sets; the others keep ColorEnvironment's defaults, as in
    // the row for none.
    ColorEnvironment env;
    bool painted;
};

TEST(UseColor, OptionThenEnvironmentThenTerminal) {
    const ColorEnvironment none{};
    const Row rows[] = {
        {"auto on a terminal", ColorWhen::automatic, true, none, true},
        {"auto into a file", ColorWhen::automatic, false, none, false},
        {"NO_COLOR on a terminal", ColorWhen::automatic, true, {.no_color = "1"}, false},
        {"NO_COLOR of any value", ColorWhen::automatic, true, {.no_color = "0"}, false},
        {"an empty NO_COLOR is unset", ColorWhen::automatic, true, {.no_color = ""}, true},
        {"TERM=dumb", ColorWhen::automatic, true, {.term = "dumb"}, false},
        {"another TERM", ColorWhen::automatic, true, {.term = "xterm-256color"}, true},
        {"CLICOLOR_FORCE into a file", ColorWhen::automatic, false, {.clicolor_force = "1"}, true},
        {"CLICOLOR_FORCE on a dumb terminal",
         ColorWhen::automatic,
         true,
         {.clicolor_force = "1", .term = "dumb"},
         true},
        {"CLICOLOR_FORCE=0 forces nothing",
         ColorWhen::automatic,
         false,
         {.clicolor_force = "0"},
         false},
        {"NO_COLOR wins over CLICOLOR_FORCE",
         ColorWhen::automatic,
         false,
         {.no_color = "1", .clicolor_force = "1"},
         false},
        {"--color always wins over NO_COLOR",
         ColorWhen::always,
         false,
         {.no_color = "1", .term = "dumb"},
         true},
        {"--color never wins over CLICOLOR_FORCE",
         ColorWhen::never,
         true,
         {.clicolor_force = "1"},
         false},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch. All rows share this one line, so
    // row.what is what tells the failing one apart.
    for (const Row& row : rows)
        EXPECT_EQ(use_color(row.when, row.terminal, row.env), row.painted) << row.what;
}

}  // namespace
}  // namespace torvik
