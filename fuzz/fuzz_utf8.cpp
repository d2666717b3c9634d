// Lossy UTF-8 decoding, validation and stepping against the naive reference decoder.
#include "base/utf8.hpp"
#include "fuzz/utf8_reference.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// valid turns false at the first ill-formed step and stays so, while text goes on collecting the
// rest.
struct Decoded {
    std::string text;
    bool valid = true;
};

// Each ill-formed step gives one U+FFFD, however many bytes it spans: E1 80 41 becomes one
// replacement and then A, because E1 80 is a single maximal subpart. A step is at least one byte
// long, so the loop ends.
Decoded reference_decode(std::string_view bytes) {
    Decoded out;
    for (std::size_t at = 0; at < bytes.size();) {
        const reference::Step step = reference::step(bytes, at);
        if (step.valid) {
            out.text.append(bytes.substr(at, step.length));
        } else {
            out.text.append("\xEF\xBF\xBD");
            out.valid = false;
        }
        at += step.length;
    }
    return out;
}

// The abort is what the fuzzer sees as a finding, so the message has to be written first.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_utf8: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Every offset is tried, not only the starts of sequences, so stepping is also compared on
    // stray continuation bytes and truncated tails.
    for (std::size_t at = 0; at < input.size(); ++at) {
        const reference::Step want = reference::step(input, at);
        const torvik::Utf8Step got = torvik::utf8_step(input, at);
        check(got.valid == want.valid, "utf8_step: validity differs from the reference");
        check(got.length == want.length, "utf8_step: length differs from the reference");
        // The code point is compared only for valid steps, since the reference merely fills in 0
        // for the others.
        check(!want.valid || got.code_point == want.code_point,
              "utf8_step: code point differs from the reference");
    }

    const Decoded want = reference_decode(input);
    const std::string decoded = torvik::decode_utf8_lossy(input);
    check(decoded == want.text, "decode_utf8_lossy differs from the reference");
    // These checks need no expected text: the output must be valid, and decoding it again must
    // change nothing.
    check(reference_decode(decoded).valid, "decoded text is not valid UTF-8");
    check(torvik::is_valid_utf8(input) == want.valid, "is_valid_utf8 differs from the reference");
    // Valid input passes through unchanged, even when it holds a U+FFFD of its own, and ill-formed
    // input must change.
    check(torvik::is_valid_utf8(input) == (decoded == input),
          "is_valid_utf8(x) differs from decode(x) == x");
    check(torvik::is_valid_utf8(decoded), "is_valid_utf8 rejects decoded text");
    check(torvik::decode_utf8_lossy(decoded) == decoded, "decoding decoded text changes it");
    return 0;
}
