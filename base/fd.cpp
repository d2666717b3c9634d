/*
 * Wraps descriptor calls so that a failure comes back as an Error in a Status or Result, and
 * carries partial reads and writes on until every byte is through or a call fails.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace torvik {

// fd must not be the descriptor already held: it would be closed and then stored.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone either way
    fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written =
            retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written < 0) return Error::last_os();
        if (written == 0) return Error::own(ErrorKind::write_zero, "failed to write whole buffer");
        // After a short write of 3 bytes out of 10, the next round offers the remaining 7.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok_status();
}

Result<std::string> read_to_end(int fd) {
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t got = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        // Bytes gathered before the failure are dropped; the caller gets the error alone.
        if (got < 0) return Error::last_os();
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Error::last_os();
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

Status ensure_standard_descriptors() {
    // Ascending order matters: with 0 and 1 both closed, an open meant for 1 would land on 0.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is fd itself, so open lands on it; it must survive exec.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) return Error::last_os();
        if (opened != fd) {
            ::close(opened);
            return Error::own(ErrorKind::invalid_input,
                              "a standard descriptor could not be reopened");
        }
    }
    return ok_status();
}

}  // namespace torvik
