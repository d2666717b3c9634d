// The pure text functions on 1 MiB inputs: lossy UTF-8 decoding, the quoted form, and counting
// the marker in collected output.
#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "scenario/occurrences.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace torvik {
namespace {

constexpr std::size_t input_bytes = std::size_t{1} << 20;

enum class Text { ascii, mixed, ill_formed, escapes };

// Deterministic text of about input_bytes. mixed: one to four byte sequences; ill_formed: mixed
// with an ill-formed piece at about 1% of the bytes; escapes: mixed with quotes, backslashes,
// controls and invisible characters, as the quoted form rewrites them.
std::string make_text(Text kind) {
    static constexpr std::array<std::string_view, 10> wide = {
        "\xC3\xA9",     "\xC3\xBC",     "\xD0\xB6",         "\xE2\x82\xAC",     "\xE6\x97\xA5",
        "\xE6\x9C\xAC", "\xED\x9F\xBF", "\xF0\x9F\x98\x80", "\xF0\x90\x8D\x88", "\xF4\x8F\xBF\xBF"};
    static constexpr std::array<std::string_view, 6> broken = {
        "\x80", "\xFF", "\xE2\x82", "\xED\xA0\x80", "\xF0\x9F\x98", "\xC0\xAF"};
    static constexpr std::array<std::string_view, 8> escaped = {
        "\"", "\\", "\n", "\t", "\r", std::string_view("\0", 1), "\x7F", "\xE2\x80\x8B"};
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string text;
    text.reserve(input_bytes + 8);
    while (text.size() < input_bytes) {
        const int roll = percent(random);
        if (kind == Text::ascii) {
            text.push_back(roll < 15 ? ' ' : static_cast<char>('!' + roll % 94));
        } else if (kind == Text::ill_formed && roll == 0) {
            text.append(broken[random() % broken.size()]);
        } else if (kind == Text::escapes && roll < 5) {
            text.append(escaped[random() % escaped.size()]);
        } else if (roll < 30) {
            text.append(wide[random() % wide.size()]);
        } else {
            text.push_back(roll < 45 ? ' ' : static_cast<char>('a' + roll % 26));
        }
    }
    return text;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(per_iteration));
}

void BM_decode_utf8_lossy(benchmark::State& state, Text kind) {
    const std::string text = make_text(kind);
    for (auto _ : state) benchmark::DoNotOptimize(decode_utf8_lossy(text));
    set_bytes(state, text.size());
}

void BM_quoted_form(benchmark::State& state, Text kind) {
    const std::string text = make_text(kind);
    for (auto _ : state) benchmark::DoNotOptimize(quoted_form(text));
    set_bytes(state, text.size());
}

// Listener output: lines that each carry a near miss of the marker (same prefix, other
// digits), and the marker itself on every hundredth line.
void BM_count_occurrences(benchmark::State& state) {
    const std::string marker = "RACE_TOKEN_body_4242_1766202000123456789";
    std::string haystack;
    haystack.reserve(input_bytes + 2 * marker.size());
    for (std::size_t line = 0; haystack.size() < input_bytes; ++line) {
        std::string token = marker;
        if (line % 100 != 0) token.replace(token.size() - 2, 2, std::to_string(10 + line % 79));
        haystack += "racesender: " + token + "\n";
    }
    const std::size_t expected = count_occurrences(haystack, marker);
    for (auto _ : state) benchmark::DoNotOptimize(count_occurrences(haystack, marker));
    state.counters["occurrences"] = static_cast<double>(expected);
    set_bytes(state, haystack.size());
}

BENCHMARK_CAPTURE(BM_decode_utf8_lossy, ascii, Text::ascii);
BENCHMARK_CAPTURE(BM_decode_utf8_lossy, mixed, Text::mixed);
BENCHMARK_CAPTURE(BM_decode_utf8_lossy, ill_formed_1pct, Text::ill_formed);
BENCHMARK_CAPTURE(BM_quoted_form, ascii, Text::ascii);
BENCHMARK_CAPTURE(BM_quoted_form, escapes, Text::escapes);
BENCHMARK(BM_count_occurrences);

}  // namespace
}  // namespace torvik
