#include "base/quoted.hpp"

#include <gtest/gtest.h>

namespace torvik {
namespace {

struct QuoteRow {
    std::string text;
    std::string expected;
};

class QuoteRows : public testing::TestWithParam<QuoteRow> {};

TEST_P(QuoteRows, EscapesWhatATerminalWouldHide) {
    EXPECT_EQ(quoted_form(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteRows,
    testing::Values(
        QuoteRow{"", R"("")"},
        QuoteRow{"RACE_TOKEN_body_1_2\n", R"("RACE_TOKEN_body_1_2\n")"},
        QuoteRow{"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        QuoteRow{std::string("a\r\n\t\0b", 6), R"("a\r\n\t\0b")"},
        QuoteRow{"esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
        QuoteRow{"c1 \xc2\x85 zwsp \xe2\x80\x8b bom \xef\xbb\xbf", R"("c1 \u{85} zwsp \u{200b} bom \u{feff}")"},
        QuoteRow{"it's \xc3\xa9t\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80", "\"it's \xc3\xa9t\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80\""},
        QuoteRow{"bad \xff\xc3", R"("bad \x{ff}\x{c3}")"}));

}  // namespace
}  // namespace torvik
