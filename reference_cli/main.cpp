// The reference plim: parses the command line and runs one call.
// Exit status: 0 success, 1 a failed call, 2 a usage error; hook-check always 0.
#include "calls.hpp"
#include "command_line.hpp"
#include "errors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <variant>

namespace {

// Opens /dev/null onto a closed standard descriptor, so that no file this program opens
// lands on 0, 1 or 2. Output descriptors get it read-only: a message "printed" there fails
// loudly instead of vanishing.
void ensure_standard_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace torvik::refcli;
    ensure_standard_fds();
    // A write to a closed pipe returns EPIPE and becomes a reported error.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        const Call call = parse_command_line(argc, argv);
        return std::visit(
            [](const auto& c) -> int {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, ListenCall>) return run_listen(c);
                if constexpr (std::is_same_v<T, SendCall>) return run_send(c);
                if constexpr (std::is_same_v<T, HookCheckCall>) return run_hook_check();
                if constexpr (std::is_same_v<T, StopCall>) return run_stop(c);
                if constexpr (std::is_same_v<T, HelpCall>) {
                    std::fputs(usage_text, stdout);
                    return std::fflush(stdout) == 0 ? 0 : 1;
                }
            },
            call);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "plim: %s\n%s", error.what(), usage_text);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plim: %s\n", error.what());
        return 1;
    }
}
