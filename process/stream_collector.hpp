// StreamCollector: gathers a child's standard output, line by line, on a reader thread of its
// own into one text that it shares with its owner (counted references, one mutex), and notes
// when each read arrived. start returns at once; snapshot copies the text and the other
// queries look into it under the lock; join blocks until the stream has ended. All are called
// from the owner's thread; releasing an unjoined collector detaches the reader, which keeps
// the text alive until its stream ends.
#pragma once

#include "base/fd.hpp"
#include "process/reader_thread.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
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
};

struct SharedText {
    std::mutex mutex;
    CollectedText collected;
};

class StreamCollector {
public:
    StreamCollector(StreamCollector&&) noexcept = default;
    StreamCollector& operator=(StreamCollector&&) noexcept = default;
    StreamCollector(const StreamCollector&) = delete;
    StreamCollector& operator=(const StreamCollector&) = delete;
    ~StreamCollector() = default;

    // Creates the empty text and starts the reader on stream, which it owns from now on; the
    // error when no thread can be created.
    static Result<StreamCollector> start(Fd stream);

    // A copy of the whole text: whole lines, each with its "\n".
    std::string snapshot();
    // Whether the text holds needle, without copying it.
    bool contains(std::string_view needle);

    // When the byte at offset of the text arrived; nothing when it has not (yet).
    std::optional<std::chrono::steady_clock::time_point> arrival_of(std::size_t offset);
    // The lines so far that were not valid UTF-8.
    std::size_t invalid_lines();

    // Waits until the reader has ended; whether it failed is discarded.
    void join() { reader_.join(); }

private:
    StreamCollector(std::shared_ptr<SharedText> text, ReaderThread reader)
        : text_(std::move(text)), reader_(std::move(reader)) {}

    std::shared_ptr<SharedText> text_;
    ReaderThread reader_;
};

}  // namespace torvik
