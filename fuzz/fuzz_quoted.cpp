// The quoted form must read back to the text, and show no raw control character; the plain form
// shows none either but its line feeds, each followed by the indent.
#include "base/quoted.hpp"
#include "fuzz/utf8_reference.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Aborting is how a failed property reaches the fuzzer: the process dies on the input that broke
// it. Later code relies on check not returning when ok is false.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_quoted: %s\n", what);
    std::abort();
}

// Picks the sequence length from the size of c and does not look for surrogates or values above
// 0x10FFFF, so the caller must have refused them. U+202E takes the three-byte branch and gives E2
// 80 AE.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Lower-case hex in braces, no leading zero: "{1b}". Advances `at` past the closing brace.
std::optional<std::uint32_t> read_braced_hex(std::string_view body, std::size_t& at,
                                             std::size_t max_digits) {
    if (at >= body.size() || body[at] != '{') return std::nullopt;
    const std::size_t close = body.find('}', at);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view digits = body.substr(at + 1, close - at - 1);
    // A single "0" passes, while "01b" does not. The digit limit also keeps value from
    // overflowing: the callers ask for at most six digits, which is 24 bits.
    if (digits.empty() || digits.size() > max_digits || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::string_view>("0123456789abcdef").find(c);
        // Upper-case digits are not in the alphabet and fail here, so each number has one accepted
        // spelling.
        if (digit == std::string_view::npos) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    at = close + 1;
    return value;
}

// The inverse of quoted_form; nullopt for anything it would not produce.
std::optional<std::string> read_back(std::string_view form) {
    // The size test comes first because a lone quote is both front and back, and size() - 2 would
    // wrap below zero.
    if (form.size() < 2 || form.front() != '"' || form.back() != '"') return std::nullopt;
    const std::string_view body = form.substr(1, form.size() - 2);
    std::string text;
    for (std::size_t at = 0; at < body.size();) {
        const char c = body[at++];
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            text += c;
            continue;
        }
        // A backslash that ends the body has nothing to escape; without this test the switch would
        // read past the view.
        if (at >= body.size()) return std::nullopt;
        switch (body[at++]) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        // Takes one digit only, so \01 reads as a NUL followed by the character 1.
        case '0': text += '\0'; break;
        case 'u': {
            const auto code = read_braced_hex(body, at, 6);
            // Only what has no shorter form and would not show as itself.
            if (!code || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF))
                return std::nullopt;
            if ((*code >= 0x20 && *code < 0x7F) || *code == '\n' || *code == '\r' ||
                *code == '\t' || *code == 0)
                return std::nullopt;
            append_utf8(text, *code);
            break;
        }
        case 'x': {
            const auto byte = read_braced_hex(body, at, 2);
            // Bytes below 80 always start a valid sequence.
            if (!byte || *byte < 0x80) return std::nullopt;
            text += static_cast<char>(*byte);
            break;
        }
        default: return std::nullopt;
        }
    }
    return text;
}

// Controls, and the characters that move or reorder what follows on a terminal.
bool must_be_escaped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || (c >= 0x200B && c <= 0x200F) || c == 0xFEFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string form = torvik::quoted_form(text);

    check(form.size() >= 2 && form.front() == '"' && form.back() == '"',
          "quoted form is not between double quotes");
    for (std::size_t at = 0; at < form.size();) {
        const reference::Step step = reference::step(form, at);
        // Validity is checked before the step's code point and length are used.
        check(step.valid, "quoted form is not valid UTF-8");
        check(!must_be_escaped(step.code_point), "quoted form has a raw control character");
        at += step.length;
    }
    const std::optional<std::string> back = read_back(form);
    check(back.has_value(), "quoted form does not parse");
    // Compares lengths as well as bytes, so NULs inside the input count too.
    check(*back == text, "quoted form reads back to another text");

    constexpr std::string_view indent = "    ";
    const std::string plain = torvik::plain_form(text, indent);
    for (std::size_t at = 0; at < plain.size();) {
        const reference::Step step = reference::step(plain, at);
        check(step.valid, "plain form is not valid UTF-8");
        // When the line feed is the last character, substr starts at the end and gives an empty
        // view, so the check fails: a plain form may not end in a bare line feed.
        if (step.code_point == '\n')
            check(std::string_view(plain).substr(at + 1, indent.size()) == indent,
                  "a line of the plain form does not start with the indent");
        else
            check(!must_be_escaped(step.code_point), "plain form has a raw control character");
        at += step.length;
    }
    return 0;
}
