/*
 * Escapes text for XML by decoding it as UTF-8 step by step and choosing for each code point
 * between its own bytes, a character reference and the replacement character. Both public
 * functions share this loop and differ only in how tab and LF come out.
 */
#include "harness/xml_text.hpp"

#include "base/utf8.hpp"

namespace torvik {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The Char production of XML 1.0; surrogates cannot come out of well-formed UTF-8.
bool xml_char(char32_t c) {
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
    return c != 0xFFFE && c != 0xFFFF;
}

std::string escape(std::string_view bytes, bool attribute) {
    std::string out;
    // Enough when nothing is escaped; an escape is longer than its source, so the string may still
    // grow.
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Utf8Step step = utf8_step(bytes, at);
        const std::string_view original = bytes.substr(at, step.length);
        // Moved on before the checks, so that the continue below cannot meet the same bytes again.
        at += step.length;
        if (!step.valid || !xml_char(step.code_point)) {
            out += replacement;
            continue;
        }
        switch (step.code_point) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        default: out += original;
        }
    }
    return out;
}

}  // namespace

std::string xml_text(std::string_view bytes) { return escape(bytes, false); }

std::string xml_attribute(std::string_view bytes) { return escape(bytes, true); }

}  // namespace torvik
