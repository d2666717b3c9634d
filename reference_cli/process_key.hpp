// ProcessKey names one process for as long as files outlive it: the boot, the process's start
// time in clock ticks since boot (/proc/<pid>/stat field 22) and its pid. It orders processes
// by when they were created, and tells whether one is still running. Reads /proc only; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvik::refcli {

struct ProcessKey {
    std::string boot_id;  // /proc/sys/kernel/random/boot_id without its dashes
    unsigned long long start_ticks = 0;
    long pid = 0;

    // "<boot_id>-<start_ticks>-<pid>": no '/', '@' or blank, so it fits in a file name.
    std::string text() const;
    static std::optional<ProcessKey> parse(std::string_view text);
};

// This process's key. Throws CliError when /proc cannot tell.
ProcessKey own_process_key();

// The key of the running process `pid` in this boot; nullopt when it cannot be read.
std::optional<ProcessKey> process_key_of(long pid);

// Whether `a` was created before `b` (both of this boot). When `a` had been created before
// `b` was even forked (a spawn that returned before the other began), this is true. Start
// times tick at 100 Hz, so within one tick the pids decide: the kernel hands them out in turn,
// wrapping at pid_max, and a tick is far too short for a whole round.
bool started_before(const ProcessKey& a, const ProcessKey& b);

// Whether the process is still running: false when it is gone, another process has its pid
// now, it is a zombie, or it ran in another boot.
bool is_running(const ProcessKey& key);

}  // namespace torvik::refcli
