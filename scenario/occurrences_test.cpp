#include "scenario/occurrences.hpp"

#include <gtest/gtest.h>

namespace torvik {
namespace {

struct CountRow {
    const char* haystack;
    const char* needle;
    std::size_t expected;
};

class CountRows : public testing::TestWithParam<CountRow> {};

TEST_P(CountRows, CountsNonOverlappingFromTheLeft) {
    EXPECT_EQ(count_occurrences(GetParam().haystack, GetParam().needle), GetParam().expected)
        << GetParam().haystack;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CountRows,
    testing::Values(CountRow{"", "T", 0}, CountRow{"T\n", "T", 1},
                    CountRow{"TT\n", "T", 2},          // twice on one line counts twice
                    CountRow{"aaaa", "aa", 2},         // resumes after the end of a match
                    CountRow{"aaa", "aa", 1},          // never overlaps
                    CountRow{"RACE_TOKEN_b_1_2\nRACE_TOKEN_b_1_23\n", "RACE_TOKEN_b_1_2", 2},
                    CountRow{"RACE_TOKEN_b_1\n", "RACE_TOKEN_b_1_2", 0}));

}  // namespace
}  // namespace torvik
