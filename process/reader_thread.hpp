// ReaderThread: one thread with the platform's default settings whose body never lets an
// exception out (whatever it throws is caught and dropped on that thread, so nothing reaches
// std::terminate). start gives the error when no thread can be created; join blocks until the
// body has returned; releasing an unjoined thread detaches it. Created, joined and released
// on one thread.
#pragma once

#include "base/error.hpp"
#include "base/result.hpp"

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace torvik {

class ReaderThread {
public:
    ReaderThread() = default;
    ReaderThread(ReaderThread&& other) noexcept = default;
    ReaderThread& operator=(ReaderThread&& other) noexcept;
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;
    ~ReaderThread();

    // Runs body() on a new thread; the OS error (or out of memory) when there is none.
    template <class Body>
    static Result<ReaderThread> start(Body body);

    // Waits for the body to return; does nothing if there is no thread or it was joined.
    void join();

private:
    explicit ReaderThread(std::thread thread) : thread_(std::move(thread)) {}

    std::thread thread_;
};

template <class Body>
Result<ReaderThread> ReaderThread::start(Body body) {
    try {
        return ReaderThread(std::thread([body = std::move(body)]() mutable noexcept {
            try {
                body();
            } catch (...) {
                // The body failed; whoever joins learns nothing of it.
            }
        }));
    } catch (const std::system_error& error) {
        return Error::os(error.code().value());
    } catch (const std::bad_alloc&) {
        return Error::own(ErrorKind::out_of_memory, "memory allocation failed");
    }
}

}  // namespace torvik
