#include "process/stream_collector.hpp"

#include "process/reader_thread.hpp"
#include "process/stderr_drain.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace torvik {

namespace {

using namespace std::chrono_literals;

// A collector reading a pipe that the test writes.
struct Fed {
    explicit Fed(std::size_t chunk_bytes = ChunkedText::default_chunk_bytes)
        : pipe(make_pipe().value()),
          collector(StreamCollector::start(std::move(pipe.read), chunk_bytes).value()) {}

    // A reader that has stopped (at a line that is not UTF-8) leaves the writer a broken pipe.
    void feed(std::string_view bytes) {
        const Status written = write_all(pipe.write.get(), bytes);
        if (!written.ok()) {
            // A failed ASSERT_EQ returns from feed only; the calling test carries on.
            ASSERT_EQ(written.error().code(), EPIPE) << written.error().render();
        }
    }
    void feed_bytewise(std::string_view bytes) {
        // Each byte is a write of its own, though the reader may still find several waiting and
        // take them in one read.
        for (std::size_t i = 0; i < bytes.size(); ++i) feed(bytes.substr(i, 1));
    }
    // Ends the stream, joins the reader and gives the final text.
    std::string finish() {
        // The write end has to close before join: the reader waits for the end of the stream, so
        // the other order would block.
        pipe.write.reset();
        collector.join();
        return collector.snapshot();
    }
    // Waits until the text satisfies done; the bound only turns a hang into a failure.
    std::string await(const std::function<bool(const std::string&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::string text = collector.snapshot();
        while (!done(text) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            text = collector.snapshot();
        }
        // After a timeout this is the last text seen, so the caller's comparison fails and shows
        // what had arrived.
        return text;
    }

    // Declared before collector, because members initialise in this order and collector takes
    // pipe.read. Destruction runs the other way: an unjoined collector detaches its reader and so
    // does not wait for a write end that is still open.
    Pipe pipe;
    StreamCollector collector;
};

struct LinesRow {
    const char* what;
    std::string output;     // what the listener writes, then its output ends
    std::string collected;  // the final text
};

class CollectedLines : public testing::TestWithParam<LinesRow> {};

TEST_P(CollectedLines, FinalTextHoldsEachLineWithItsLineEnd) {
    const LinesRow& row = GetParam();
    {
        Fed whole;
        whole.feed(row.output);
        EXPECT_EQ(whole.finish(), row.collected) << "fed whole";
    }
    {
        Fed bytewise;  // lines gathered across many small reads
        bytewise.feed_bytewise(row.output);
        EXPECT_EQ(bytewise.finish(), row.collected) << "fed byte by byte";
    }
    {
        Fed chunked(3);  // lines and their line ends cut at chunk ends
        chunked.feed(row.output);
        EXPECT_EQ(chunked.finish(), row.collected) << "in chunks of 3 bytes";
    }
}

const std::size_t buffer = ReaderThread::buffer_size;
const std::string x_one_short(buffer - 1, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, CollectedLines,
    testing::Values(
        LinesRow{"nothing", "", ""}, LinesRow{"crlf", "abc\r\n", "abc\n"},
        LinesRow{"no_final_line_end", "abc", "abc\n"},
        LinesRow{"cr_at_the_end_stays", "abc\r", "abc\r\n"},
        LinesRow{"only_one_cr_goes", "abc\r\r\n", "abc\r\n"},
        LinesRow{"cr_inside_stays", "a\rb\n", "a\rb\n"}, LinesRow{"empty_lines", "\n\n", "\n\n"},
        LinesRow{"several_lines", "one\ntwo\r\nthree", "one\ntwo\nthree\n"},
        LinesRow{"line_fills_the_buffer", std::string(buffer - 1, 'x') + "\n",
                 std::string(buffer - 1, 'x') + "\n"},
        LinesRow{"line_one_past_the_buffer", std::string(buffer, 'x') + "\nnext\n",
                 std::string(buffer, 'x') + "\nnext\n"},
        LinesRow{"line_of_several_buffers", std::string(3 * buffer + 17, 'y') + "\n",
                 std::string(3 * buffer + 17, 'y') + "\n"},
        LinesRow{"utf8_across_the_buffer_edge", x_one_short + "\u00e9\u20ac\n",
                 x_one_short + "\u00e9\u20ac\n"},
        LinesRow{"four_byte_character", "\U0001F600 \U0001F600\n", "\U0001F600 \U0001F600\n"},
        LinesRow{"invalid_line_is_decoded_and_collection_goes_on",
                 "kept\nbad \xff line\nvalid but late\n",
                 "kept\nbad \ufffd line\nvalid but late\n"},
        LinesRow{"truncated_sequence_at_the_end", "kept\nhalf \xe2\x82", "kept\nhalf \ufffd\n"},
        LinesRow{"invalid_crlf_line", "bad \xc0\r\nnext\r\n", "bad \ufffd\nnext\n"},
        LinesRow{"invalid_long_line", "kept\n" + x_one_short + "x\xc0\n",
                 "kept\n" + x_one_short + "x\ufffd\n"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(StreamCollector, UnfinishedLineIsInNoSnapshotUntilItsLineEnd) {
    Fed fed;
    // One write of less than PIPE_BUF is read whole: once "first" shows, "sec" has been read.
    fed.feed("first\nsec");
    EXPECT_EQ(fed.await([](const std::string& text) { return !text.empty(); }), "first\n");
    EXPECT_EQ(fed.collector.snapshot(), "first\n");
    fed.feed("ond\n");
    // Any change ends this wait, so a half-appended line would be returned and fail the
    // comparison.
    EXPECT_EQ(fed.await([](const std::string& text) { return text != "first\n"; }),
              "first\nsecond\n");
    EXPECT_EQ(fed.finish(), "first\nsecond\n");
    EXPECT_EQ(fed.collector.snapshot(), "first\nsecond\n");  // and again, after join
}

TEST(StreamCollector, SnapshotsWhileLinesPourInEndAtALineBoundary) {
    Fed fed;
    std::string expected;
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        // For i = 15 this is "15", two dashes (15 % 13), a euro sign and "\r\n"; expected then
        // loses the two end bytes and gains "\n".
        std::string line = std::to_string(i) + std::string(static_cast<std::size_t>(i % 13), '-') +
                           (i % 5 == 0 ? "\u20ac" : "") + (i % 3 == 0 ? "\r\n" : "\n");
        expected += line.substr(0, line.size() - (i % 3 == 0 ? 2 : 1)) + "\n";
        lines.push_back(std::move(line));
    }
    // Declared after fed and lines, so if an ASSERT leaves the test early, the jthread joins
    // before the objects it refers to are destroyed.
    std::jthread writer([&] {
        for (const std::string& line : lines) (void)write_all(fed.pipe.write.get(), line);
        fed.pipe.write.reset();
    });
    std::size_t seen = 0;
    for (;;) {
        const std::string text = fed.collector.snapshot();
        ASSERT_GE(text.size(), seen) << "the text only grows";
        // A text longer than expected fails here too, because compare clamps the count to the
        // length of expected.
        ASSERT_EQ(expected.compare(0, text.size(), text), 0) << "not a prefix of the lines";
        ASSERT_TRUE(text.empty() || text.back() == '\n');
        seen = text.size();
        if (text.size() == expected.size()) break;
    }
    writer.join();
    fed.collector.join();
    EXPECT_EQ(fed.collector.snapshot(), expected);
}

TEST(StreamCollector, ContainsLooksIntoTheTextAsItGrows) {
    Fed fed;
    EXPECT_FALSE(fed.collector.contains("MARK"));
    fed.feed("before MA");
    fed.feed("RK after\n");
    (void)fed.await([](const std::string& text) { return !text.empty(); });
    EXPECT_TRUE(fed.collector.contains("MARK"));
    EXPECT_TRUE(fed.collector.contains("after\n"));
    EXPECT_FALSE(fed.collector.contains("MARK MARK"));
}

// wait_for wakes at the line that brings the needle, and at the stream's end without it, long
// before its deadline (which only turns a hang into a failure).
TEST(StreamCollector, WaitForWakesAtTheNeedlesLineOrTheStreamsEnd) {
    const auto far = std::chrono::steady_clock::now() + 60s;
    Fed found;
    std::thread writer([&] {
        found.feed("before\n");
        found.feed("the MA");
        found.feed("RK\n");
    });
    EXPECT_TRUE(found.collector.wait_for("MARK", far));
    writer.join();

    Fed ended;
    ended.feed("no needle\nMARK without its line end");
    ended.pipe.write.reset();
    EXPECT_TRUE(ended.collector.wait_for("MARK", far)) << "the last line counts at the end";
    EXPECT_FALSE(ended.collector.wait_for("OTHER", far));
    EXPECT_LT(std::chrono::steady_clock::now(), far);
}

// The look resumes just before the end of the text the last one saw: a needle that straddles
// that end, and a chunk end too, is found.
TEST(StreamCollector, ContainsResumesAcrossTheLastLookAndChunkEnds) {
    for (const std::size_t chunk_bytes : {std::size_t{1}, std::size_t{4}, std::size_t{1} << 20}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk_bytes));
        Fed fed(chunk_bytes);
        fed.feed("first line\n");
        (void)fed.await([](const std::string& text) { return !text.empty(); });
        EXPECT_FALSE(fed.collector.contains("\nMARK"));
        fed.feed("MARK\n");
        (void)fed.await([](const std::string& text) { return text.size() > 11; });
        EXPECT_TRUE(fed.collector.contains("\nMARK"));
        EXPECT_FALSE(fed.collector.contains("MARKS"));
        EXPECT_EQ(fed.finish(), "first line\nMARK\n");
    }
}

// A read that fails is no end of the stream: the collector keeps what it read and the reason.
TEST(StreamCollector, AFailedReadIsKeptNotTakenForTheEnd) {
    Fed fed;
    fed.feed("kept\n");
    ASSERT_EQ(fed.await([](const std::string& text) { return !text.empty(); }), "kept\n");
    EXPECT_FALSE(fed.collector.read_failure().has_value()) << "still reading";
    EXPECT_FALSE(fed.finish().empty());
    EXPECT_FALSE(fed.collector.read_failure().has_value()) << "a clean end";

    // A directory opens for reading, but every read of it fails with EISDIR.
    Fd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory.valid());
    StreamCollector failing = StreamCollector::start(std::move(directory)).value();
    failing.join();
    const std::optional<Error> failure = failing.read_failure();
    ASSERT_TRUE(failure.has_value()) << "the failed read looked like the end of the stream";
    EXPECT_EQ(failure->code(), EISDIR);
    EXPECT_EQ(failing.snapshot(), "");
}

TEST(StreamCollector, JoinWithinStopsAReaderWhoseStreamStaysOpen) {
    Fed fed;
    fed.feed("kept\npart");
    ASSERT_EQ(fed.await([](const std::string& text) { return !text.empty(); }), "kept\n");
    EXPECT_FALSE(fed.collector.join_within(50ms)) << "the write end is still open";
    EXPECT_EQ(fed.collector.snapshot(), "kept\npart\n");
    EXPECT_FALSE(fed.collector.read_failure().has_value()) << "a bounded end is no failed read";

    Fed ending;
    ending.feed("whole\n");
    ending.pipe.write.reset();
    EXPECT_TRUE(ending.collector.join_within(10s));
    EXPECT_EQ(ending.collector.snapshot(), "whole\n");
}

TEST(StreamCollector, ReleasedUnjoinedItsReaderKeepsReading) {
    Pipe pipe = make_pipe().value();
    { StreamCollector collector = StreamCollector::start(std::move(pipe.read)).value(); }
    // Far more than a pipe holds: only a reader that still runs takes it all.
    const std::string lines = [] {
        std::string text;
        for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }();
    EXPECT_TRUE(write_all(pipe.write.get(), lines).ok());
}

TEST(StderrDrain, ReadsToTheEndAndDrops) {
    Pipe pipe = make_pipe().value();
    StderrDrain drain = StderrDrain::start(std::move(pipe.read)).value();
    EXPECT_TRUE(
        write_all(pipe.write.get(), std::string(1 << 20, 'e')).ok());  // stalls without a reader
    pipe.write.reset();
    drain.join();

    StderrDrain nothing = StderrDrain::start(Fd()).value();
    nothing.join();
}

// The tail may be looked at while the reader still appends to it.
TEST(StderrDrain, TailWhileReadingIsAPartOfTheOutput) {
    Pipe pipe = make_pipe().value();
    StderrDrain drain = StderrDrain::start(std::move(pipe.read)).value();
    std::jthread writer([&] {
        for (int i = 0; i < 2000; ++i) (void)write_all(pipe.write.get(), std::string(1000, 'e'));
        pipe.write.reset();
    });
    for (int look = 0; look < 1000; ++look) {
        const OutputTail tail = drain.tail();
        ASSERT_LE(tail.bytes.size(), output_tail_limit);
        ASSERT_EQ(tail.bytes.find_first_not_of('e'), std::string::npos);
    }
    writer.join();
    drain.join();
    EXPECT_EQ(drain.tail().bytes, std::string(output_tail_limit, 'e'));
    EXPECT_TRUE(drain.tail().truncated);
}

}  // namespace
}  // namespace torvik
