#include "base/child_scan.hpp"

#include "base/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace torvik {

namespace {

// The whole of a small /proc file read through `file`, or empty.
std::string read_small(const Fd& file) {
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

std::string read_small(const std::string& path) {
    return read_small(Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// How often the threads' lists of children are read before the whole machine is read instead.
constexpr int listing_attempts = 4;

// Appends the pids of a thread's children file. One read gives a page of the list at most; a
// list longer than that is read on from its position, where a child reaped in between would
// hide the next one: this process never has that many.
void add_pids(const std::string& text, std::vector<long>& pids) {
    const char* at = text.c_str();
    for (char* end = nullptr;; at = end) {
        const long pid = std::strtol(at, &end, 10);
        if (end == at) return;
        if (pid > 0) pids.push_back(pid);
    }
}

// The numbers of the entries of a /proc directory, in the order it lists them.
std::vector<long> numbered_entries(const char* path) {
    std::vector<long> numbers;
    DIR* directory = ::opendir(path);
    if (!directory) return numbers;
    while (const dirent* entry = ::readdir(directory)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (number > 0 && *end == '\0') numbers.push_back(number);
    }
    ::closedir(directory);
    return numbers;
}

// Adds the entry of `pid` when /proc/<pid>/stat names this process as its parent.
void add_child(long pid, pid_t self, std::vector<ProcessEntry>& children) {
    // "pid (comm) state ppid pgrp ...": comm may hold anything, the last ')' ends it.
    const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return;
    const char state = stat[name_end + 2];
    char* end = nullptr;
    const long parent = std::strtol(stat.c_str() + name_end + 3, &end, 10);
    const long group = std::strtol(end, nullptr, 10);
    if (parent != self) return;
    children.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(group), state});
}

}  // namespace

std::vector<ProcessEntry> children_by_full_scan() {
    std::vector<ProcessEntry> children;
    const pid_t self = ::getpid();
    for (const long pid : numbered_entries("/proc")) add_child(pid, self, children);
    return children;
}

std::vector<ProcessEntry> children_of_this_process() {
    // The kernel lists each child under the thread that is its parent: the thread that started
    // it, or, for one that came back to this process (as subreaper, or because the thread that
    // started it has exited), the first live thread, which is the main thread while it runs.
    // A thread that exits hands its children to the main thread before it leaves the list of
    // threads: so the main thread is read last, and a child that moves meanwhile is still seen.
    // A thread that exits while the list of threads is read can cut the list short: a listing
    // in which a thread is gone by its end is made again, and after a few such the whole
    // machine is read.
    const pid_t self = ::getpid();
    const std::string tasks = "/proc/" + std::to_string(self) + "/task/";
    const std::string main_children = tasks + std::to_string(self) + "/children";
    for (int attempt = 0; attempt < listing_attempts; ++attempt) {
        // A kernel built without CONFIG_PROC_CHILDREN has no such file: then every process of
        // the machine is read for its parent.
        const Fd main_thread(::open(main_children.c_str(), O_RDONLY | O_CLOEXEC));
        if (!main_thread) break;
        std::vector<long> threads = numbered_entries(tasks.c_str());
        std::erase(threads, static_cast<long>(self));
        std::vector<long> listed;
        for (const long thread : threads)
            add_pids(read_small(tasks + std::to_string(thread) + "/children"), listed);
        add_pids(read_small(main_thread), listed);
        if (!std::all_of(threads.begin(), threads.end(), [&](long thread) {
                return ::access((tasks + std::to_string(thread)).c_str(), F_OK) == 0;
            }))
            continue;
        std::sort(listed.begin(), listed.end());
        listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
        // A listed child that has been reaped since has no stat, or, if its pid was taken
        // again, another parent: either way it is left out.
        std::vector<ProcessEntry> children;
        for (const long pid : listed) add_child(pid, self, children);
        return children;
    }
    return children_by_full_scan();
}

std::string command_line_of(pid_t pid) {
    std::string line = read_small("/proc/" + std::to_string(pid) + "/cmdline");
    while (!line.empty() && line.back() == '\0') line.pop_back();
    for (char& c : line)
        if (c == '\0') c = ' ';
    return line;
}

}  // namespace torvik
