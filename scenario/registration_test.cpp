/*
 * Checks that the executable registers exactly one case, with the expected attributes, and that
 * the source position it reports really holds the case's name, by reading that place in the source
 * tree.
 */
#include "scenario/registration.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace torvik {
namespace {

TEST(Registration, OneCaseWhosePositionPointsAtItsName) {
    const auto cases = registered_cases();
    ASSERT_EQ(cases.size(), 1u);
    const CaseRegistration& entry = cases[0];
    EXPECT_EQ(entry.name, "stream_and_hook_check_deliver_exactly_once");
    EXPECT_EQ(entry.end_line, entry.start_line);
    // The name has 42 characters, and end_col is the column just after the last one.
    EXPECT_EQ(entry.end_col, entry.start_col + 42);
    EXPECT_FALSE(entry.ignore);
    EXPECT_FALSE(entry.ignore_message);
    EXPECT_EQ(entry.expected_outcome, ExpectedOutcome::must_complete);
    EXPECT_EQ(entry.kind, CaseKind::integration_test);
    EXPECT_NE(entry.entry, nullptr);

    std::ifstream source(std::string(TORVIK_SOURCE_ROOT) + "/" + std::string(entry.source_path));
    ASSERT_TRUE(source) << entry.source_path;
    std::string line;
    // Lines and columns count from 1: reading start_line lines leaves the wanted one in line, and
    // substr needs start_col - 1.
    for (std::uint32_t at = 0; at < entry.start_line; ++at) ASSERT_TRUE(std::getline(source, line));
    EXPECT_EQ(line.substr(entry.start_col - 1, entry.end_col - entry.start_col), entry.name);
}

}  // namespace
}  // namespace torvik
