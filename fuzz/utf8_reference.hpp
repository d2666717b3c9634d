// A naive UTF-8 decoder written straight from the Unicode Standard's table of well-formed byte
// sequences, for the fuzz targets to check against: each row is tried in turn, and the longest
// prefix that any row accepts is the maximal subpart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace reference {

struct Row {
    std::size_t length;
    unsigned char low[4];
    unsigned char high[4];
};

inline constexpr Row well_formed[] = {
    {1, {0x00}, {0x7F}},
    {2, {0xC2, 0x80}, {0xDF, 0xBF}},
    {3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
    {3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
    {3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
    {3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
    {4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
    {4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
    {4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
};

struct Step {
    bool valid;
    std::size_t length;
    char32_t code_point;
};

inline Step step(std::string_view text, std::size_t at) {
    std::size_t longest = 0;
    for (const Row& row : well_formed) {
        std::size_t matched = 0;
        while (matched < row.length && at + matched < text.size()) {
            const auto byte = static_cast<unsigned char>(text[at + matched]);
            if (byte < row.low[matched] || byte > row.high[matched]) break;
            ++matched;
        }
        if (matched == row.length) {
            static constexpr unsigned lead_offset[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
            char32_t code_point = static_cast<unsigned char>(text[at]) - lead_offset[row.length];
            for (std::size_t i = 1; i < row.length; ++i)
                code_point = code_point * 64 + (static_cast<unsigned char>(text[at + i]) - 0x80);
            return {true, row.length, code_point};
        }
        longest = std::max(longest, matched);
    }
    return {false, std::max<std::size_t>(longest, 1), 0};
}

}  // namespace reference
