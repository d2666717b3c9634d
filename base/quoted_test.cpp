/*
 * Checks the escaping row by row and the excerpts by direct calls. Both parameterised suites take
 * a QuoteRow and compare one call's result with the expected text, QuoteRows for quoted_form and
 * PlainRows for plain_form. The excerpt test covers the size limit, cuts inside a UTF-8 sequence
 * and the default kept size.
 */
#include "base/quoted.hpp"

#include "support/row_name.hpp"

#include <gtest/gtest.h>

namespace torvik {
namespace {

struct QuoteRow {
    const char* name;
    // A std::string rather than a C string, so that a row can hold a NUL: such rows pass the
    // length, as in 6 for a, CR, LF, tab, NUL, b.
    std::string text;
    std::string expected;
};

class QuoteRows : public testing::TestWithParam<QuoteRow> {};

TEST_P(QuoteRows, EscapesWhatATerminalWouldHide) {
    EXPECT_EQ(quoted_form(GetParam().text), GetParam().expected);
}

// A fixture of its own, because a TEST_P runs on the rows instantiated for its fixture, and the
// same text has a different expected form here.
class PlainRows : public testing::TestWithParam<QuoteRow> {};

// The expected texts depend on this indent of four spaces: a line that already starts with two
// comes out with six, while the first line gets none.
TEST_P(PlainRows, KeepTheTextButNeitherControlsNorLineStarts) {
    EXPECT_EQ(plain_form(GetParam().text, "    "), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteRows,
    testing::Values(QuoteRow{"empty", "", R"("")"},
                    QuoteRow{"marker_line", "RACE_TOKEN_body_1_2\n", R"("RACE_TOKEN_body_1_2\n")"},
                    QuoteRow{"quote_and_backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
                    QuoteRow{"cr_lf_tab_nul", std::string("a\r\n\t\0b", 6), R"("a\r\n\t\0b")"},
                    QuoteRow{"escape_and_delete", "esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
                    QuoteRow{"invisible_code_points",
                             "c1 \xc2\x85 zwsp \xe2\x80\x8b bom \xef\xbb\xbf",
                             R"("c1 \u{85} zwsp \u{200b} bom \u{feff}")"},
                    QuoteRow{"printable_utf8",
                             "it's \xc3\xa9t\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80",
                             "\"it's \xc3\xa9t\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80\""},
                    QuoteRow{"invalid_bytes", "bad \xff\xc3", R"("bad \x{ff}\x{c3}")"}),
    [](const auto& info) { return test_support::row_name(info.param.name); });

// The plain form keeps what a reader needs as it is and escapes only what could act on a
// terminal or start a line of the report around it.
INSTANTIATE_TEST_SUITE_P(
    Texts, PlainRows,
    testing::Values(QuoteRow{"quotes_and_backslashes_kept", "boom \"quoted\" C:\\dir",
                             "boom \"quoted\" C:\\dir"},
                    QuoteRow{"escape_sequence", "\x1b[2J\x1b]0;title\x07red",
                             R"(\u{1b}[2J\u{1b}]0;title\u{7}red)"},
                    QuoteRow{"carriage_return", "100%\rdone", R"(100%\rdone)"},
                    QuoteRow{"tab_and_nul", std::string("a\tb\0c", 5), R"(a\tb\0c)"},
                    QuoteRow{"report_lines_indented",
                             "boom\ntest foo ... ok\nresult: 1 passed\n  measured: 0",
                             "boom\n    test foo ... ok\n    result: 1 passed\n      measured: 0"},
                    QuoteRow{"other_line_breaks",
                             "a\xc2\x85"
                             "b\xe2\x80\xa8"
                             "c\x0b\x0c",
                             R"(a\u{85}b\u{2028}c\u{b}\u{c})"},
                    QuoteRow{"printable_utf8", "\xc3\xa9t\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80",
                             "\xc3\xa9t\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80"},
                    QuoteRow{"invalid_bytes", "bad \xff\xc3", R"(bad \x{ff}\x{c3})"}),
    [](const auto& info) { return test_support::row_name(info.param.name); });

TEST(QuotedExcerpt, AHugeTextKeepsItsHeadAndTailAndCountsWhatIsLeftOut) {
    // Six bytes are exactly 2 * 3, the longest text still quoted whole.
    EXPECT_EQ(quoted_excerpt("abcdef", 3), R"("abcdef")");
    EXPECT_EQ(quoted_excerpt("ab\ncdefgh\n", 3), R"("ab\n" ... 4 bytes left out ... "gh\n")");
    // Cut back to whole sequences: the euro signs at both edges stay whole or go whole.
    const std::string euro = "\xe2\x82\xac";
    // The first cut falls after the euro sign's last byte would begin, so the head shrinks to "a";
    // the tail starts with two continuation bytes and shrinks to "z".
    EXPECT_EQ(quoted_excerpt("a" + euro + "bcdefgh" + euro + "z", 3),
              "\"a\" ... 13 bytes left out ... \"z\"");
    // 5 + 1048576 + 5 bytes, so 1048586 - 8192 = 1040394 are left out. The text is ASCII, so
    // neither cut moves and both ends keep their full 4096 bytes.
    const std::string huge = "RACE\n" + std::string(std::size_t{1} << 20, 'x') + "\nEND\n";
    const std::string excerpt = quoted_excerpt(huge);
    EXPECT_EQ(excerpt, quoted_form(huge.substr(0, 4096)) + " ... " +
                           std::to_string(huge.size() - 8192) + " bytes left out ... " +
                           quoted_form(huge.substr(huge.size() - 4096)));
}

}  // namespace
}  // namespace torvik
