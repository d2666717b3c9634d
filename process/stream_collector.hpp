// StreamCollector: gathers a listener's standard output, line by line, on a reader thread of
// its own into one text that it shares with the case (counted references, one MarkedMutex).
// start returns at once; snapshot holds the lock for one copy; join blocks until the stream
// has ended. All three are called from the case's thread; releasing an unjoined collector
// detaches the reader, which keeps the text alive until its stream ends.
#pragma once

#include "base/fd.hpp"
#include "process/marked_mutex.hpp"
#include "process/reader_thread.hpp"

#include <memory>
#include <string>

namespace torvik {

using SharedText = MarkedMutex<std::string>;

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

    // Waits until the reader has ended; whether it failed is discarded.
    void join() { reader_.join(); }

private:
    friend struct StreamCollectorProbe;  // tests: set the mark, read past it

    StreamCollector(std::shared_ptr<SharedText> text, ReaderThread reader)
        : text_(std::move(text)), reader_(std::move(reader)) {}

    std::shared_ptr<SharedText> text_;
    ReaderThread reader_;
};

}  // namespace torvik
