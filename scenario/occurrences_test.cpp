/*
 * Checks count_occurrences against a table of small texts, each row running as a test of its own
 * under its name and printing its haystack when it fails.
 */
#include "scenario/occurrences.hpp"

#include "support/row_name.hpp"

#include <gtest/gtest.h>

namespace torvik {
namespace {

struct CountRow {
    const char* name;
    const char* haystack;
    const char* needle;
    std::size_t expected;
};

class CountRows : public testing::TestWithParam<CountRow> {};

TEST_P(CountRows, CountsNonOverlappingFromTheLeft) {
    EXPECT_EQ(count_occurrences(GetParam().haystack, GetParam().needle), GetParam().expected)
        << GetParam().haystack;
}

// Matching is by plain substring, with no regard to where a marker ends: RACE_TOKEN_b_1_2 is also
// found at the head of RACE_TOKEN_b_1_23, so that row expects 2.
INSTANTIATE_TEST_SUITE_P(
    Texts, CountRows,
    testing::Values(CountRow{"empty", "", "T", 0}, CountRow{"once", "T\n", "T", 1},
                    CountRow{"twice_on_one_line", "TT\n", "T", 2},
                    CountRow{"resumes_after_the_end_of_a_match", "aaaa", "aa", 2},
                    CountRow{"never_overlaps", "aaa", "aa", 1},
                    CountRow{"inside_a_longer_marker", "RACE_TOKEN_b_1_2\nRACE_TOKEN_b_1_23\n",
                             "RACE_TOKEN_b_1_2", 2},
                    CountRow{"only_a_part_of_the_needle", "RACE_TOKEN_b_1\n", "RACE_TOKEN_b_1_2",
                             0}),
    [](const auto& info) { return test_support::row_name(info.param.name); });

}  // namespace
}  // namespace torvik
