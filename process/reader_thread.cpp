#include "process/reader_thread.hpp"

#include "process/stop_signal.hpp"

#include <unistd.h>

#include <cassert>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace torvik {

namespace {

// The reader's work, on its thread: reads until the stream ends, a read fails, take runs out of
// memory or the stop comes, then tells the sink why. The stream closes before this returns.
void read_to_the_end(Fd stream, Fd stop, ReadSink& sink) {
    std::optional<Error> failure;
    std::unique_ptr<char[]> buffer;
    std::size_t left = 0;  // bytes the sink left, at the buffer's start
    try {
        buffer = std::make_unique_for_overwrite<char[]>(ReaderThread::buffer_size);
        bool stopped = false;
        while (await_stream_or_stop(stream.get(), stop, stopped)) {
            char* const into = buffer.get() + left;
            const ssize_t got = retry_eintr(
                [&] { return ::read(stream.get(), into, ReaderThread::buffer_size - left); });
            if (got < 0) {
                failure = Error::last_os();
                break;
            }
            if (got == 0) break;
            const std::size_t held = left + static_cast<std::size_t>(got);
            const std::size_t taken = sink.take(std::string_view(buffer.get(), held));
            assert(taken <= held && held - taken <= ReadSink::most_left);
            left = held - taken;
            std::memmove(buffer.get(), buffer.get() + taken, left);
        }
    } catch (const std::bad_alloc&) {
        failure = Error::own(ErrorKind::out_of_memory, "memory allocation failed");
    }
    stream.reset();
    sink.end(std::string_view(buffer.get(), buffer ? left : 0), failure);
}

}  // namespace

Result<ReaderThread> ReaderThread::start(Fd stream, std::unique_ptr<ReadSink> sink) {
    Result<Pipe> stop = make_pipe();
    if (!stop.ok()) return stop.error();
    try {
        std::promise<void> ended;
        std::future<void> ended_future = ended.get_future();
        std::thread thread([stream = std::move(stream), stop_read = std::move(stop.value().read),
                            sink = std::move(sink), ended = std::move(ended)]() mutable noexcept {
            try {
                read_to_the_end(std::move(stream), std::move(stop_read), *sink);
            } catch (...) {
                // The sink failed at its end; whoever joins learns nothing of it.
            }
            sink.reset();  // what the sink shares goes before the end is told
            ended.set_value();
        });
        return ReaderThread(std::move(thread), std::move(stop.value().write),
                            std::move(ended_future));
    } catch (const std::system_error& error) {
        return Error::os(error.code().value());
    } catch (const std::bad_alloc&) {
        return Error::own(ErrorKind::out_of_memory, "memory allocation failed");
    }
}

ReaderThread& ReaderThread::operator=(ReaderThread&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.detach();
        thread_ = std::move(other.thread_);
        stop_ = std::move(other.stop_);
        ended_ = std::move(other.ended_);
    }
    return *this;
}

ReaderThread::~ReaderThread() {
    if (thread_.joinable()) thread_.detach();
}

void ReaderThread::join() {
    if (thread_.joinable()) thread_.join();
}

bool ReaderThread::join_within(std::chrono::milliseconds bound) {
    const bool whole = !ended_.valid() || ended_.wait_for(bound) == std::future_status::ready;
    if (!whole) (void)write_all(stop_.get(), "s");
    join();
    return whole;
}

}  // namespace torvik
