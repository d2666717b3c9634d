/*
 * Turns text into a form that a message can show, in one left-to-right pass that decodes a UTF-8
 * step at a time and copies or escapes it. quoted_form and plain_form share append_escaped and
 * differ in the Form they pass. quoted_excerpt hands a long text to quoted_excerpt_of_ends, which
 * cuts raw bytes first and quotes each end afterwards, so no escape is split and the count is of
 * original bytes.
 */
#include "base/quoted.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace torvik {

namespace {

bool continues_sequence(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string quoted_excerpt(std::string_view text, std::size_t kept) {
    // At exactly 2 * kept bytes the two ends would meet with nothing between them, so the text
    // stays whole.
    if (text.size() <= 2 * kept) return quoted_form(text);
    return quoted_excerpt_of_ends(text.substr(0, kept + 1), text.size(),
                                  text.substr(text.size() - kept), kept);
}

std::string quoted_excerpt_of_ends(std::string_view head, std::size_t size, std::string_view tail,
                                   std::size_t kept) {
    // head[kept] is the first byte cut off: if it continues a sequence, the cut falls inside one
    // and moves back to its lead byte. Reading it needs the extra byte in head.
    std::size_t head_end = kept;
    while (head_end > 0 && continues_sequence(head[head_end])) --head_end;
    tail.remove_prefix(tail.size() - kept);
    std::size_t tail_start = 0;
    while (tail_start < tail.size() && continues_sequence(tail[tail_start])) ++tail_start;
    // Bytes dropped at either edge count as left out: size 15, kept 3, head cut to 1 and 2 skipped
    // in the tail give 15 - 3 + 2 - 1 = 13.
    const std::size_t left_out = size - kept + tail_start - head_end;
    return quoted_form(head.substr(0, head_end)) + " ... " + std::to_string(left_out) +
           " bytes left out ... " + quoted_form(tail.substr(tail_start));
}

namespace {

// Characters that a terminal would not show as themselves, each range first to last: the C0
// and C1 controls, DEL, and the invisible format and separator characters.
struct CodePoints {
    char32_t first;
    char32_t last;
};
constexpr CodePoints not_shown[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x180E, 0x180E},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
};

bool printable(char32_t c) {
    return std::none_of(std::begin(not_shown), std::end(not_shown), [c](const CodePoints& range) {
        return c >= range.first && c <= range.last;
    });
}

void append_hex_escape(std::string& out, const char* form, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, form, value);
    out += buffer;
}

enum class Form { quoted, plain };

// Appends text with what a terminal would act on escaped; the quoted form also escapes \" and
// \\, and a line feed as \n, which the plain form keeps, followed by the indent.
void append_escaped(std::string& out, std::string_view text, Form form,
                    std::string_view indent = {}) {
    const bool quoted = form == Form::quoted;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Step step = utf8_step(text, at);
        if (!step.valid) {
            // The cast to unsigned char matters where char is signed: 0xff would otherwise widen
            // to ffffffff.
            for (std::size_t i = 0; i < step.length; ++i)
                append_hex_escape(out, "\\x{%x}", static_cast<unsigned char>(text[at + i]));
            at += step.length;
            continue;
        }
        switch (step.code_point) {
        case '"': out += quoted ? "\\\"" : "\""; break;
        case '\\': out += quoted ? "\\\\" : "\\"; break;
        case '\n':
            if (quoted) {
                out += "\\n";
            } else {
                out += '\n';
                out += indent;
            }
            break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (printable(step.code_point))
                out.append(text.substr(at, step.length));
            else
                append_hex_escape(out, "\\u{%x}", static_cast<unsigned>(step.code_point));
        }
        at += step.length;
    }
}

}  // namespace

std::string quoted_form(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, Form::quoted);
    out += '"';
    return out;
}

std::string plain_form(std::string_view text, std::string_view indent) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, Form::plain, indent);
    return out;
}

}  // namespace torvik
