// A child for the process tests, and the stand-in plim of the scenario's plim-call tests.
//   child_probe env      its environment, each entry followed by a NUL byte
//   child_probe fds      each open descriptor and what it refers to, one a line
//   child_probe signals  the SigIgn and SigBlk lines of its /proc status
//   child_probe ARGS...  runs /bin/sh "$HOME/stand_in.sh" ARGS... (the test writes the script)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

int print_environment() {
    for (char** entry = environ; *entry; ++entry) std::cout << *entry << '\0';
    return 0;
}

int print_descriptors() {
    // fcntl opens nothing, so the loop sees the descriptors exactly as exec left them.
    std::vector<int> open_fds;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) open_fds.push_back(fd);
    for (int fd : open_fds) {
        char target[512] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        std::cout << fd << ' '
                  << (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?")
                  << '\n';
    }
    return 0;
}

int print_signal_state() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0)
            std::cout << line << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "env") return print_environment();
    if (mode == "fds") return print_descriptors();
    if (mode == "signals") return print_signal_state();

    const char* home = std::getenv("HOME");
    if (!home) {
        std::cerr << "child_probe: HOME is not set\n";
        return 127;
    }
    const std::string script = std::string(home) + "/stand_in.sh";
    std::vector<char*> args{const_cast<char*>("sh"), const_cast<char*>(script.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/bin/sh", args.data());
    std::perror("child_probe: exec /bin/sh");
    return 127;
}
