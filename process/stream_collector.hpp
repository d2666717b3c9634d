// StreamCollector: gathers a listener's standard output, line by line, on a reader thread of
// its own into one text that it shares with the case (counted references, one MarkedMutex),
// and notes when each read arrived. start returns at once; snapshot and the other queries hold
// the lock for one copy; join blocks until the stream has ended. All are called from the
// case's thread; releasing an unjoined collector detaches the reader, which keeps the text
// alive until its stream ends.
#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"
#include "process/marked_mutex.hpp"
#include "process/reader_thread.hpp"

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

// What the reader has gathered: the text, the moment each read's lines went in (one entry per
// read, so the cost does not grow with the lines), and how many lines were not UTF-8.
struct CollectedText {
    struct Arrival {
        std::size_t end;  // the text's size once that read's lines were in
        std::chrono::steady_clock::time_point at;
    };
    std::string text;
    std::vector<Arrival> arrivals;
    std::size_t invalid_lines = 0;
    // Why the reader stopped before the end of the stream: a failed read, or no memory.
    std::optional<Error> failure;
};

using SharedText = MarkedMutex<CollectedText>;

class StreamCollector {
public:
    StreamCollector(StreamCollector&&) noexcept = default;
    StreamCollector& operator=(StreamCollector&&) noexcept = default;
    StreamCollector(const StreamCollector&) = delete;
    StreamCollector& operator=(const StreamCollector&) = delete;
    ~StreamCollector() = default;

    // Creates the empty text and starts the reader on listener_stdout, which it owns from now
    // on. A thread that cannot be created fails the case (generic form).
    static StreamCollector start(Fd listener_stdout);

    // A copy of the whole text: whole lines, each with its "\n". Fails the case (generic
    // form) when the lock carries the failed-holder mark.
    std::string snapshot();

    // Whether the text holds needle (not empty), without a copy: each call looks only at what
    // came after the text that the previous call with the same needle saw. Fails the case like
    // snapshot on the mark.
    bool contains(std::string_view needle);
    // fn(const std::string& text) under the lock, for a look at a huge text without a copy;
    // returns what fn returns. Fails the case like snapshot on the mark.
    template <class Fn>
    auto with_text(Fn fn) {
        auto guard = text_->lock();
        if (guard.marked()) fail_marked();
        return fn(static_cast<const std::string&>(guard.value().text));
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
    bool join_within(std::chrono::milliseconds bound);

private:
    friend struct StreamCollectorProbe;  // tests: set the mark, read past it

    StreamCollector(std::shared_ptr<SharedText> text, ReaderThread reader, Fd stop,
                    std::future<void> ended)
        : text_(std::move(text)),
          reader_(std::move(reader)),
          stop_(std::move(stop)),
          ended_(std::move(ended)) {}

    [[noreturn]] static void fail_marked();

    std::shared_ptr<SharedText> text_;
    ReaderThread reader_;
    std::size_t searched_ = 0;  // contains() has looked at the text up to here
    Fd stop_;                   // a byte written here stops the reader
    std::future<void> ended_;   // ready once the reader has ended
};

}  // namespace torvik
