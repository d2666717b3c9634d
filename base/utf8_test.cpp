/*
 * Checks lossy decoding and validation against one table, and single steps against known code
 * points. Input and expected output are both written in hex and turned into bytes by from_hex, so
 * rows can hold ill-formed sequences and NUL bytes, which a plain C string could not carry to its
 * end. Decoding and validation run on the same input, which shows where their separate loops over
 * utf8_step disagree.
 */
#include "base/utf8.hpp"
#include "support/row_name.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace torvik {
namespace {

// "61 C3A9" -> "a\xC3\xA9": pairs of hex digits, spaces ignored.
std::string from_hex(std::string_view hex) {
    std::string bytes;
    std::string pair;
    for (const char c : hex) {
        if (c == ' ') continue;
        pair += c;
        // Spaces may stand anywhere, so "C3A9" and "C3 A9" give the same two bytes. A digit left
        // without a partner at the end is dropped, and stoi throws when a pair does not start with
        // a hex digit.
        if (pair.size() == 2) {
            bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
            pair.clear();
        }
    }
    return bytes;
}

struct DecodeRow {
    const char* what;
    const char* input_hex;
    const char* decoded_hex;  // Python: bytes.fromhex(input).decode("utf-8", "replace")
    bool valid;               // Python: the strict decode succeeds
};

class Utf8Rows : public testing::TestWithParam<DecodeRow> {};

TEST_P(Utf8Rows, LossyDecodingReplacesEachMaximalSubpartAndValidityAgrees) {
    const DecodeRow& row = GetParam();
    const std::string input = from_hex(row.input_hex);
    // In "F1 80 80 E1", E1 breaks off a four-byte sequence after three good bytes, which become
    // one U+FFFD. In "E0 80 80", E0 requires A0 to BF next, so it is replaced alone and each 80
    // then counts as a lone continuation: three in all.
    EXPECT_EQ(decode_utf8_lossy(input), from_hex(row.decoded_hex));
    EXPECT_EQ(is_valid_utf8(input), row.valid);
}

// EFBFBD is U+FFFD.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Utf8Rows, testing::Values(
    DecodeRow{"unicode standard example", "61 F1 80 80 E1 80 C2 62 80 63 80 BF 64",
              "61 EFBFBD EFBFBD EFBFBD 62 EFBFBD 63 EFBFBD EFBFBD 64", false},
    DecodeRow{"one to four bytes", "61 C3A9 E282AC F09F9880 7A", "61 C3A9 E282AC F09F9880 7A", true},
    DecodeRow{"empty", "", "", true},
    DecodeRow{"nul passes", "61 00 62", "61 00 62", true},
    DecodeRow{"highest code point", "F48FBFBF", "F48FBFBF", true},
    DecodeRow{"last before surrogates", "ED9FBF", "ED9FBF", true},
    DecodeRow{"lone continuation", "80", "EFBFBD", false},
    DecodeRow{"c0 and c1 never lead", "C0 80 C1 BF", "EFBFBD EFBFBD EFBFBD EFBFBD", false},
    DecodeRow{"overlong three bytes", "E0 80 80", "EFBFBD EFBFBD EFBFBD", false},
    DecodeRow{"surrogate", "ED A0 80", "EFBFBD EFBFBD EFBFBD", false},
    DecodeRow{"above U+10FFFF", "F4 90 80 80", "EFBFBD EFBFBD EFBFBD EFBFBD", false},
    DecodeRow{"f5 to ff never lead", "F5 FE FF", "EFBFBD EFBFBD EFBFBD", false},
    DecodeRow{"truncated at the end", "6F 6B E2 82", "6F 6B EFBFBD", false},
    DecodeRow{"truncated four bytes before ascii", "F0 9F 98 78", "EFBFBD 78", false},
    DecodeRow{"truncated before a lead", "E2 82 E2 82 AC", "EFBFBD E282AC", false}),
    [](const auto& info) { return test_support::row_name(info.param.what); });
// clang-format on

TEST(Utf8Step, GivesCodePointsOfWellFormedSequences) {
    const struct {
        const char* hex;
        char32_t code_point;
    } rows[] = {{"41", U'A'},
                {"C3A9", U'\u00E9'},
                {"E282AC", U'\u20AC'},
                {"F09F9880", U'\U0001F600'},
                {"F48FBFBF", U'\U0010FFFF'}};
    for (const auto& row : rows) {
        const std::string bytes = from_hex(row.hex);
        // For C3A9 the lead keeps its low five bits, 3, and the next byte adds six: (3 << 6) |
        // 0x29 is 0xE9. The length must cover the whole input.
        const Utf8Step step = utf8_step(bytes, 0);
        EXPECT_TRUE(step.valid) << row.hex;
        EXPECT_EQ(step.code_point, row.code_point) << row.hex;
        EXPECT_EQ(step.length, bytes.size()) << row.hex;
    }
}

}  // namespace
}  // namespace torvik
