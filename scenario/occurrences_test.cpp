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

// Over the chunk sizes a match straddles a chunk end, or ends exactly at one, and the
// overlapping candidates of "aaa" fall on both sides of one: the count is the flat text's.
TEST_P(CountRows, CountsTheSameInTheChunkedText) {
    const std::string_view haystack = GetParam().haystack;
    for (std::size_t chunk_bytes = 1; chunk_bytes <= haystack.size() + 1; ++chunk_bytes) {
        ChunkedText chunks(chunk_bytes);
        chunks.append(haystack);
        EXPECT_EQ(count_occurrences(chunks, GetParam().needle), GetParam().expected)
            << "chunks of " << chunk_bytes;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CountRows,
    testing::Values(CountRow{"empty", "", "T", 0}, CountRow{"once", "T\n", "T", 1},
                    CountRow{"twice_on_one_line", "TT\n", "T", 2},
                    CountRow{"resumes_after_the_end_of_a_match", "aaaa", "aa", 2},
                    CountRow{"never_overlaps", "aaa", "aa", 1},
                    CountRow{"resumes_in_a_run", "aaaaa\naaa", "aaa", 2},
                    CountRow{"around_parts_of_it", "RACRACE\nRARACE\nRACE", "RACE", 3},
                    CountRow{"inside_a_longer_marker", "RACE_TOKEN_b_1_2\nRACE_TOKEN_b_1_23\n",
                             "RACE_TOKEN_b_1_2", 2},
                    CountRow{"only_a_part_of_the_needle", "RACE_TOKEN_b_1\n", "RACE_TOKEN_b_1_2",
                             0}),
    [](const auto& info) { return test_support::row_name(info.param.name); });

}  // namespace
}  // namespace torvik
