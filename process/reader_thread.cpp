/*
 * Detaches a thread that is still joinable before it is overwritten or destroyed, because
 * std::thread would otherwise call std::terminate.
 */
#include "process/reader_thread.hpp"

namespace torvik {

ReaderThread& ReaderThread::operator=(ReaderThread&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.detach();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

ReaderThread::~ReaderThread() {
    if (thread_.joinable()) thread_.detach();
}

void ReaderThread::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace torvik
