/*
 * Readies the process's descriptors and signals before cases run: a write to a closed pipe then
 * returns an error instead of killing the process. Descriptors 0 to 2 must be open before stdout
 * and stderr are duplicated.
 */
#include "harness/process_setup.hpp"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace torvik {

namespace {

void ensure_open(int fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
    const int null = retry_eintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); });
    if (null < 0) return;
    if (null == fd) {
        ::fcntl(fd, F_SETFD, 0);  // a standard descriptor stays inheritable
        return;
    }
    (void)retry_eintr([&] { return ::dup2(null, fd); });
    ::close(null);
}

// The minimum of 3 keeps the copy off the standard numbers.
Fd duplicate(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

}  // namespace

HarnessStreams prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) ensure_open(fd);
    return {duplicate(STDOUT_FILENO), duplicate(STDERR_FILENO)};
}

}  // namespace torvik
