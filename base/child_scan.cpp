#include "base/child_scan.hpp"

#include "base/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace torvik {

namespace {

// The whole of a small /proc file, or empty.
std::string read_small(const std::string& path) {
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!file) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = retry_eintr([&] { return ::read(file.get(), buffer, sizeof buffer); });
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > (1u << 16)) return text;
    }
}

}  // namespace

std::vector<ProcessEntry> children_of_this_process() {
    std::vector<ProcessEntry> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        // "pid (comm) state ppid pgrp ...": comm may hold anything, the last ')' ends it.
        const std::string stat = read_small("/proc/" + std::string(entry->d_name) + "/stat");
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;
        const char state = stat[name_end + 2];
        const char* fields = stat.c_str() + name_end + 3;
        const long parent = std::strtol(fields, &end, 10);
        const long group = std::strtol(end, nullptr, 10);
        if (parent != self) continue;
        children.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(group), state});
    }
    ::closedir(proc);
    return children;
}

std::string command_line_of(pid_t pid) {
    std::string line = read_small("/proc/" + std::to_string(pid) + "/cmdline");
    while (!line.empty() && line.back() == '\0') line.pop_back();
    for (char& c : line)
        if (c == '\0') c = ' ';
    return line;
}

}  // namespace torvik
