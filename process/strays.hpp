// Strays: processes that left the process group of a call (setsid, setpgid) and so escape the
// kill that ends the group. This process is the subreaper of what it starts, so such a process
// comes back to it once its parent has died; end_strays finds those, kills them and reaps
// them. Children that a Child handle owns (from its spawn until its reaping) are never touched
// here: their owner reaps them. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace torvik {

// Makes this process the subreaper of its descendants; false when the kernel refuses.
bool become_subreaper();

// A Child handle owns pid from its spawn (call under the interrupt registry's lock that covers
// the spawn) until it has reaped it.
void own_child(pid_t pid);
void disown_child(pid_t pid);

struct Stray {
    pid_t pid;
    std::string command;  // from /proc/<pid>/cmdline, its arguments joined by spaces
};

// Kills and reaps every live child of this process that no Child handle owns, and those that
// come back as they die, and says which they were. Reaps, without naming them, those that had
// already ended.
std::vector<Stray> end_strays();

// "process 1234 "sleep 60" had left its call's process group; it was killed after the send",
// one per stray: the call is the one after which it came back, its command line tells whose.
std::vector<std::string> stray_warnings(std::string_view call, const std::vector<Stray>& strays);

}  // namespace torvik
