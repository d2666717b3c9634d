/*
 * One thread appends what it reads under the mutex and wakes waiters, which recheck the text under
 * that same mutex; joining the thread marks the end.
 */
#include "support/output_reader.hpp"

#include <unistd.h>

#include <cerrno>

namespace torvik::test_support {

OutputReader::OutputReader(OwnedFd fd) {
    if (!fd) {
        ended_ = true;
        return;
    }
    thread_ =
        std::thread([this, owned = std::move(fd)]() mutable { read_to_end(std::move(owned)); });
}

void OutputReader::read_to_end(OwnedFd fd) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Locked only after the read returns, so a read that blocks on a quiet child never holds
        // up text() or wait_for().
        const std::lock_guard lock(mutex_);
        if (got <= 0) {  // the end, or an error that ends the stream all the same
            ended_ = true;
            changed_.notify_all();
            return;
        }
        text_.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
}

std::string OutputReader::text() const {
    const std::lock_guard lock(mutex_);
    return text_;
}

bool OutputReader::wait_for(std::string_view piece, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit,
                      [&] { return ended_ || text_.find(piece) != std::string::npos; });
    // Searched again because the wait also stops at the stream's end, with or without the piece.
    return text_.find(piece) != std::string::npos;
}

void OutputReader::wait_end() {
    // Not joinable after an earlier join or an empty descriptor.
    if (thread_.joinable()) thread_.join();
}

}  // namespace torvik::test_support
