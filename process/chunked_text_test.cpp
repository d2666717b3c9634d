#include "process/chunked_text.hpp"

#include "base/quoted.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace torvik {

namespace {

// text in chunks of chunk_bytes, appended in pieces of up to piece bytes: a chunk end then
// falls at every place of the text over the chunk sizes, whatever the appends were.
ChunkedText chunked(std::string_view text, std::size_t chunk_bytes, std::size_t piece = 3) {
    ChunkedText out(chunk_bytes);
    for (std::size_t at = 0; at < text.size(); at += piece) out.append(text.substr(at, piece));
    return out;
}

TEST(ChunkedText, HoldsTheBytesAppendedWhateverTheChunksAndPieces) {
    const std::string text = "one\ntwo\r\n\u20ac\u00e9 three\n";
    for (std::size_t chunk_bytes = 1; chunk_bytes <= text.size() + 1; ++chunk_bytes) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, text.size()}) {
            const ChunkedText chunks = chunked(text, chunk_bytes, piece);
            SCOPED_TRACE("chunks of " + std::to_string(chunk_bytes) + ", pieces of " +
                         std::to_string(piece));
            ASSERT_EQ(chunks.size(), text.size());
            EXPECT_EQ(chunks.back(), text.back());
            EXPECT_EQ(chunks.copy(), text);
            for (std::size_t from = 0; from <= text.size(); ++from)
                for (std::size_t length = 0; length <= text.size() + 1 - from; ++length)
                    ASSERT_EQ(chunks.copy(from, length), text.substr(from, length))
                        << from << "+" << length;
        }
    }
}

TEST(ChunkedText, RoomMadeFirstChangesNothingAndAppendsGoOnAfterIt) {
    ChunkedText chunks(4);
    chunks.append("abcde");
    chunks.reserve_more(11);
    EXPECT_EQ(chunks.copy(), "abcde");
    chunks.push_back('f');
    chunks.append("ghijklmnop");
    chunks.reserve_more(0);
    EXPECT_EQ(chunks.copy(), "abcdefghijklmnop");
    EXPECT_EQ(chunks.back(), 'p');
}

// Staged bytes, whatever the chunk ends, are in no look until they are published.
TEST(ChunkedText, StagedBytesAreSeenByNoLookUntilPublished) {
    for (std::size_t chunk_bytes = 1; chunk_bytes <= 8; ++chunk_bytes) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk_bytes));
        ChunkedText chunks(chunk_bytes);
        chunks.append("ab\n");
        chunks.stage("cd\r");
        EXPECT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks.copy(), "ab\n");
        EXPECT_EQ(chunks.copy(1, 10), "b\n");
        EXPECT_EQ(chunks.back(), '\n');
        EXPECT_EQ(chunks.find("c"), ChunkedText::npos);
        EXPECT_EQ(chunks.find("\nc"), ChunkedText::npos);
        EXPECT_EQ(chunks.last_staged(), '\r');
        chunks.unstage(1);
        chunks.stage("\n");
        chunks.publish();
        EXPECT_EQ(chunks.copy(), "ab\ncd\n");
        chunks.stage("xyz");
        EXPECT_EQ(chunks.take_staged(), "xyz");
        EXPECT_EQ(chunks.staged(), 0u);
        chunks.stage("q");
        chunks.append("r\n");
        EXPECT_EQ(chunks.copy(), "ab\ncd\nqr\n");
        EXPECT_EQ(chunks.find("qr"), 6u);
    }
}

struct FindRow {
    const char* what;
    std::string text;
    std::string needle;
};

class ChunkedFind : public testing::TestWithParam<FindRow> {};

// Over every chunk size a match straddles a chunk end, ends exactly at one, starts at one and
// spans several; find must give what the flat text gives from every start.
TEST_P(ChunkedFind, FindsWhatTheFlatTextFindsFromEveryStart) {
    const FindRow& row = GetParam();
    const std::string_view flat = row.text;
    for (std::size_t chunk_bytes = 1; chunk_bytes <= flat.size() + 1; ++chunk_bytes) {
        const ChunkedText chunks = chunked(flat, chunk_bytes);
        for (std::size_t from = 0; from <= flat.size() + 1; ++from)
            ASSERT_EQ(chunks.find(row.needle, from), flat.find(row.needle, from))
                << "chunks of " << chunk_bytes << ", from " << from;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ChunkedFind,
    testing::Values(FindRow{"once_in_the_middle", "line one\nRACE_7\nline two\n", "RACE_7"},
                    FindRow{"overlapping_candidates", "aaaa", "aa"},
                    FindRow{"a_part_before_each_match", "RARACRACE\nRACRACE\n", "RACE"},
                    FindRow{"a_part_at_the_end", "xxRACE\nRAC", "RACE"},
                    FindRow{"never", "RACE RACE", "RACE_"}, FindRow{"one_byte", "a\nb\na\n", "\n"},
                    FindRow{"the_whole_text", "RACE", "RACE"},
                    FindRow{"longer_than_the_text", "RAC", "RACE"},
                    FindRow{"utf8_needle", "\u20ac\u20ac\u00e9\u20ac", "\u00e9\u20ac"},
                    FindRow{"empty_needle", "abc", ""}),
    [](const auto& info) { return std::string(info.param.what); });

// The excerpt's edges fall inside, before and after the euro signs over the kept sizes, and
// their chunk ends anywhere.
TEST(ChunkedText, QuotedExcerptIsTheFlatTextsByteForByte) {
    const std::string euro = "\u20ac";
    const std::string text = "a" + euro + "b\n" + euro + euro + "middle\n" + euro + "z" + euro;
    for (std::size_t kept = 0; kept <= text.size() / 2 + 1; ++kept)
        for (std::size_t chunk_bytes = 1; chunk_bytes <= text.size() + 1; ++chunk_bytes)
            ASSERT_EQ(quoted_excerpt(chunked(text, chunk_bytes), kept), quoted_excerpt(text, kept))
                << "kept " << kept << ", chunks of " << chunk_bytes;
    // Over two default chunks: those after the first are mapped on their own.
    const std::string huge =
        "RACE\n" + std::string(2 * ChunkedText::default_chunk_bytes + 5, 'x') + "\nEND\n";
    EXPECT_EQ(quoted_excerpt(chunked(huge, ChunkedText::default_chunk_bytes, 4096)),
              quoted_excerpt(huge));
}

}  // namespace

}  // namespace torvik
