// ReaderThread: reads one stream on a thread of its own, in reads of up to buffer_size bytes
// into the one buffer it owns (its memory does not grow with the stream), and hands each read's
// bytes to a sink on that thread, until the stream ends, a read fails, the sink runs out of
// memory, or it is told to stop. start returns at once; join blocks until the reader has ended;
// join_within bounds that wait and then stops the reader where it is, so that its end is
// bounded even while a process outside the caller's reach holds the stream open. Started,
// joined and released on one thread; releasing an unjoined reader detaches it, and it reads on
// until the stream ends. Nothing the thread throws reaches std::terminate.
#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/result.hpp"

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace torvik {

// What the reader does with the bytes it reads; called on the reader's thread only.
class ReadSink {
public:
    // At most this many bytes may be left by take.
    static constexpr std::size_t most_left = 16;

    virtual ~ReadSink() = default;
    // bytes: those it left last time, then the new ones. Gives how many it took from the front;
    // the rest (at most most_left) come again in front of the next read's. May throw
    // std::bad_alloc, which ends the reading as a failure.
    virtual std::size_t take(std::string_view bytes) = 0;
    // Once, last: the bytes it left, and why the reading ended before the stream's end (a
    // failed read, or no memory); none at the end of the stream or at a stop.
    virtual void end(std::string_view left, const std::optional<Error>& failure) = 0;
};

class ReaderThread {
public:
    static constexpr std::size_t buffer_size = std::size_t{64} << 10;

    // A reader that has nothing to read: join and join_within return at once.
    ReaderThread() = default;
    ReaderThread(ReaderThread&& other) noexcept = default;
    ReaderThread& operator=(ReaderThread&& other) noexcept;
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;
    ~ReaderThread();

    // Starts reading stream, which it owns from now on, into sink; the OS error (or out of
    // memory) when no thread or no stop pipe can be had.
    static Result<ReaderThread> start(Fd stream, std::unique_ptr<ReadSink> sink);

    // Waits for the reader to end; does nothing if there is none or it was joined.
    void join();
    // Waits up to bound for the reader to end by itself, then stops it and joins it: false
    // when it had to be stopped.
    bool join_within(std::chrono::milliseconds bound);

private:
    ReaderThread(std::thread thread, Fd stop, std::future<void> ended)
        : thread_(std::move(thread)), stop_(std::move(stop)), ended_(std::move(ended)) {}

    std::thread thread_;
    Fd stop_;                  // a byte written here stops the reader
    std::future<void> ended_;  // ready once the reader has ended
};

}  // namespace torvik
