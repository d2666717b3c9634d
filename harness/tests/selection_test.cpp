/*
 * Feeds argument lists through parse_options and select_cases and compares the fate of three fixed
 * cases with an expected string. Each row of the table pairs one argument list with one letter per
 * case, in the order the cases are registered, so a row exercises parsing and selection together.
 */
#include "harness/selection.hpp"

#include "harness/tests/plain_case.hpp"

#include <gtest/gtest.h>

namespace torvik {
namespace {

// alpha is a prefix of alphabet, and bet occurs in both alphabet and beta_slow, so exact and
// substring matching give different rows. Only beta_slow carries the ignored flag.
constexpr CaseRegistration cases[] = {
    plain_case("alpha", false),
    plain_case("alphabet", false),
    plain_case("beta_slow", true),
};

// One letter per case: r run, i ignored, - filtered out.
std::string dispositions(const std::vector<std::string>& args) {
    const auto parsed = parse_options(args);
    std::string letters;
    for (const SelectedCase& entry : select_cases(cases, std::get<Options>(parsed)))
        letters += entry.disposition == Disposition::run       ? 'r'
                   : entry.disposition == Disposition::ignored ? 'i'
                                                               : '-';
    return letters;
}

TEST(SelectCases, FiltersSkipsAndIgnoredFlagsDecideEachCase) {
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{}, "rri"},
        {{"alpha"}, "rr-"},
        {{"bet"}, "-ri"},            // a substring anywhere in the name
        {{"alpha", "slow"}, "rri"},  // any one filter
        {{"--exact", "alpha"}, "r--"},
        {{"--exact", "alph"}, "---"},
        {{"--skip", "bet"}, "r--"},  // alphabet and beta_slow both hold "bet"
        {{"alpha", "--skip", "alphabet"}, "r--"},
        {{"--ignored"}, "--r"},
        {{"--include-ignored"}, "rrr"},
        {{"--include-ignored", "--skip", "slow"}, "rr-"},
        {{"gamma"}, "---"},
    };
    for (const auto& [args, expected] : rows) {
        std::string shown;
        for (const std::string& arg : args) shown += arg + " ";
        // EXPECT_EQ lets the loop go on after a mismatch, so the joined arguments are what tells
        // the failing rows apart.
        EXPECT_EQ(dispositions(args), expected) << shown;
    }
}

}  // namespace
}  // namespace torvik
