#include "base/process_setup.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

namespace torvik {

namespace {

Fd duplicate(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

}  // namespace

HarnessStreams prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    (void)ensure_standard_descriptors();  // without /dev/null there is nothing better to do
    return {duplicate(STDOUT_FILENO), duplicate(STDERR_FILENO)};
}

}  // namespace torvik
