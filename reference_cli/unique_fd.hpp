// UniqueFd owns one file descriptor and closes it when released (close is never retried).
// retry_eintr repeats a call that a signal interrupted; write_all and read_up_to loop over
// partial transfers; read_small_file reads a whole small file. All calls block the calling
// thread only.
#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace torvik::refcli {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

template <class Fn>
auto retry_eintr(Fn fn) {
    for (;;) {
        auto result = fn();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// How far a write_all got: all of it, or `written` bytes and then `error` (an errno value).
struct WriteOutcome {
    std::size_t written = 0;
    int error = 0;
    bool complete() const { return error == 0; }
};
WriteOutcome write_all(int fd, std::string_view bytes);

// Reads to end of input, keeping at most `limit` + 1 bytes (the rest is read and dropped, so
// that a writer is never cut off by a broken pipe); a result longer than `limit` means the
// input was too long. Throws CliError on a read error.
std::string read_up_to(int fd, std::size_t limit);

// The whole of a file of at most `limit` bytes; nullopt when it cannot be opened or read, or
// is longer.
std::optional<std::string> read_small_file(const char* path, std::size_t limit);

}  // namespace torvik::refcli
