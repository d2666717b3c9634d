// StreamCollector: gathers a child's standard output, line by line, on a ReaderThread of its
// own into one chunked text that it shares with its owner (counted references, one mutex), and
// notes when each read arrived. The line a read leaves unfinished waits past the end of the
// text, where no query sees it, so its memory is the text's. start returns at once; snapshot copies
// the text and the other queries look into it under the lock; join blocks until the stream has
// ended. All are called from the owner's thread; releasing an unjoined collector detaches the
// reader, which keeps the text alive until its stream ends.
#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"
#include "process/chunked_text.hpp"
#include "process/reader_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

// What the reader has gathered: the text, the moment each read's lines went in (one entry per
// read that finished a line, so the cost does not grow with the lines), and how many lines were not
// UTF-8.
struct CollectedText {
    struct Arrival {
        std::size_t end;  // the text's size once that read's lines were in
        std::chrono::steady_clock::time_point at;
    };
    ChunkedText text;
    std::vector<Arrival> arrivals;
    std::size_t invalid_lines = 0;
    // Why the reader stopped before the end of the stream: a failed read, or no memory.
    std::optional<Error> failure;
};

struct SharedText {
    std::mutex mutex;
    CollectedText collected;
    bool ended = false;             // the reader has stopped: the text grows no more
    std::condition_variable grown;  // told after each read's lines and at the end
};

class StreamCollector {
public:
    StreamCollector(StreamCollector&&) noexcept = default;
    StreamCollector& operator=(StreamCollector&&) noexcept = default;
    StreamCollector(const StreamCollector&) = delete;
    StreamCollector& operator=(const StreamCollector&) = delete;
    ~StreamCollector() = default;

    // Creates the empty text (in chunks of chunk_bytes) and starts the reader on stream, which
    // it owns from now on; the error when no thread (or no stop pipe) can be created.
    static Result<StreamCollector> start(
        Fd stream, std::size_t chunk_bytes = ChunkedText::default_chunk_bytes);

    // A copy of the whole text: whole lines, each with its "\n".
    std::string snapshot();
    // Whether the text holds needle, without copying it: a call with the same needle as the
    // call before looks only at what came after the text that call saw.
    bool contains(std::string_view needle);
    // Blocks until the text holds needle (true), the reader has stopped, or deadline passes; the
    // same incremental look as contains, woken by each read that finishes a line.
    bool wait_for(std::string_view needle, std::chrono::steady_clock::time_point deadline);
    // fn(const ChunkedText& text) under the lock, for a look at a huge text without a copy;
    // returns what fn returns.
    template <class Fn>
    auto with_text(Fn fn) {
        const std::lock_guard lock(text_->mutex);
        return fn(static_cast<const ChunkedText&>(text_->collected.text));
    }

    // When the byte at offset of the text arrived; nothing when it has not (yet).
    std::optional<std::chrono::steady_clock::time_point> arrival_of(std::size_t offset);
    // The lines so far that were not valid UTF-8.
    std::size_t invalid_lines();

    // Why the reader stopped before the stream's end, if it did: the text then lacks the rest.
    std::optional<Error> read_failure();

    // Waits until the reader has ended; read_failure() tells whether it read to the end.
    void join() { reader_.join(); }
    // Waits up to bound for the stream's end, then stops the reader where it is and joins it:
    // false when it had to be stopped (what it had read stays). For a stream that a process
    // outside the writer's reach may hold open for ever.
    bool join_within(std::chrono::milliseconds bound) { return reader_.join_within(bound); }

private:
    StreamCollector(std::shared_ptr<SharedText> text, ReaderThread reader)
        : text_(std::move(text)), reader_(std::move(reader)) {}

    std::shared_ptr<SharedText> text_;
    ReaderThread reader_;
    // contains' look at text, under the lock.
    bool look_for(std::string_view needle, const ChunkedText& text);

    std::string searched_for_;  // the needle of the last contains()
    std::size_t searched_ = 0;  // it has looked at the text up to here
};

}  // namespace torvik
