// The kinds of a record's warnings: --strict fails the run's own, never the machine's, and a
// warning added as a text alone (as the exploration adds its own) is the run's.
#include "contract/run_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik {
namespace {

TEST(RunRecordWarnings, StrictTakesTheRunsOwnAndTextsAloneNotTheMachines) {
    RunRecord record;
    record.warnings.emplace_back("the home could not be removed");
    record.warn("the machine was overloaded: the 500 ms settle wait took 812 ms",
                WarningKind::machine);
    record.warn("the listener exited 3 after the stop; expected exit 0");
    record.warnings.emplace_back("explored without holds (TORVIK_NO_HOLDS=1 is set)");

    EXPECT_EQ(record.warnings.size(), 4u);
    EXPECT_EQ(record.kind_of_warning(1), WarningKind::machine);
    EXPECT_EQ(record.strict_warnings(),
              (std::vector<std::string>{"the home could not be removed",
                                        "the listener exited 3 after the stop; expected exit 0",
                                        "explored without holds (TORVIK_NO_HOLDS=1 is set)"}));
}

}  // namespace
}  // namespace torvik
