/*
 * Pins the edge of the overrun margin and the exact words of the warning.
 */
#include "scenario/overload.hpp"

#include <gtest/gtest.h>

namespace torvik {
namespace {

using namespace std::chrono_literals;

// With 500 ms asked and a margin of 100 ms, 600 is the last value without a warning and 601 the
// first with one.
TEST(Overload, AWaitFarPastItsTimeIsNamedWithWhatItTook) {
    EXPECT_EQ(overrun_warning("settle wait", 500ms, 500ms), std::nullopt);
    EXPECT_EQ(overrun_warning("settle wait", 500ms, 600ms), std::nullopt) << "within the margin";
    EXPECT_EQ(overrun_warning("settle wait", 500ms, 601ms),
              "the machine was overloaded: the 500 ms settle wait took 601 ms");
    EXPECT_EQ(overrun_warning("hook pause", 50ms, 2s),
              "the machine was overloaded: the 50 ms hook pause took 2000 ms");
}

}  // namespace
}  // namespace torvik
