#include "base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace torvik {

namespace {

// Table 3-7 of the Unicode Standard: the well-formed byte sequences, by their lead byte.
// 80..C1 and F5..FF never start a sequence.
struct LeadRule {
    unsigned char first_lead, last_lead;
    std::size_t length;       // whole sequence, lead included
    unsigned char low, high;  // allowed range of the second byte
};
constexpr LeadRule lead_rules[] = {
    {0x00, 0x7F, 1, 0x00, 0x00}, {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};
constexpr LeadRule starts_nothing{0x00, 0x00, 0, 0x00, 0x00};

LeadRule lead_rule(unsigned char lead) {
    const LeadRule* rule = std::find_if(
        std::begin(lead_rules), std::end(lead_rules),
        [lead](const LeadRule& row) { return lead >= row.first_lead && lead <= row.last_lead; });
    return rule == std::end(lead_rules) ? starts_nothing : *rule;
}

}  // namespace

Utf8Step utf8_step(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const LeadRule rule = lead_rule(lead);
    if (rule.length == 1) return {lead, 1, true};
    if (rule.length == 0) return {0xFFFD, 1, false};

    char32_t code_point = lead & (0xFF >> (rule.length + 1));
    std::size_t taken = 1;
    while (taken < rule.length) {
        if (at + taken >= text.size()) return {0xFFFD, taken, false};
        const auto byte = static_cast<unsigned char>(text[at + taken]);
        const unsigned char low = taken == 1 ? rule.low : 0x80;
        const unsigned char high = taken == 1 ? rule.high : 0xBF;
        if (byte < low || byte > high) return {0xFFFD, taken, false};
        code_point = (code_point << 6) | (byte & 0x3F);
        ++taken;
    }
    return {code_point, taken, true};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        // ASCII runs are the common case (a listener's output is mostly ASCII): skip them eight
        // bytes at a time, without the table.
        std::uint64_t word;
        if (bytes.size() - at >= sizeof word) {
            std::memcpy(&word, bytes.data() + at, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                at += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        const Utf8Step step = utf8_step(bytes, at);
        if (!step.valid) return false;
        at += step.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t clean_from = 0;  // start of the run of valid bytes not yet copied
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        const Utf8Step step = utf8_step(bytes, at);
        if (!step.valid) {
            text.append(bytes.substr(clean_from, at - clean_from));
            text.append(replacement);
            clean_from = at + step.length;
        }
        at += step.length;
    }
    text.append(bytes.substr(clean_from));
    return text;
}

}  // namespace torvik
