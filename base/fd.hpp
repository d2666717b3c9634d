// Fd: one owned file descriptor, closed when released (close is never retried).
// retry_eintr repeats a call that was interrupted by a signal; write_all offers all remaining
// bytes to each write and treats a write that accepts nothing as an error; make_pipe gives a
// close-on-exec pipe. Blocking calls block the calling thread only. Any thread; an Fd itself is
// not shared between threads.
#pragma once

#include "base/result.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

namespace torvik {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Calls fn() until it does not fail with EINTR; returns its last result.
template <class Fn>
auto retry_eintr(Fn fn) {
    for (;;) {
        auto result = fn();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// Writes all of bytes; a zero-byte write is Error WriteZero.
Status write_all(int fd, std::string_view bytes);

// Reads up to end of file; a failed read is its OS error.
Result<std::string> read_to_end(int fd);

// Both ends of a new pipe, each close-on-exec.
struct Pipe {
    Fd read;
    Fd write;
};
Result<Pipe> make_pipe();

// Opens /dev/null onto any of descriptors 0, 1 and 2 that is closed, so that no later
// descriptor lands on a standard one. Call at start-up, before other threads run.
Status ensure_standard_descriptors();

}  // namespace torvik
