/*
 * Moves whole buffers through descriptors by looping over partial reads and writes. Failures
 * surface in three ways: write_all returns the errno beside its byte count, read_up_to throws
 * through os_error, and read_small_file gives nullopt, its UniqueFd closing the file on each
 * return.
 */
#include "unique_fd.hpp"

#include "errors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace torvik::refcli {

CliError os_error(const std::string& what) {
    // Saved first, since building the message may change errno.
    const int code = errno;
    return CliError(what + ": " + std::strerror(code));
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

WriteOutcome write_all(int fd, std::string_view bytes) {
    WriteOutcome outcome;
    while (outcome.written < bytes.size()) {
        const ssize_t n = retry_eintr([&] {
            return ::write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
        });
        if (n < 0) {
            outcome.error = errno;
            return outcome;
        }
        // No progress on a non-empty rest: without an error here the loop could spin forever.
        if (n == 0) {
            outcome.error = EIO;
            return outcome;
        }
        outcome.written += static_cast<std::size_t>(n);
    }
    return outcome;
}

std::string read_up_to(int fd, std::size_t limit) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) throw os_error("cannot read standard input");
        if (n == 0) return text;
        // With limit 10 and 8 bytes kept, room is 3; at 11 kept it is 0, and reading goes on only
        // to drain.
        const std::size_t room = limit + 1 - std::min(text.size(), limit + 1);
        text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
}

std::optional<std::string> read_small_file(const char* path, std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    UniqueFd fd(retry_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) return std::nullopt;
    }
}

}  // namespace torvik::refcli
