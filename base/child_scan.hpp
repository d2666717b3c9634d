// The processes whose parent is this process now, as /proc shows them: those it started and
// those that came back to it as the subreaper of what it starts. A listing is a moment's view:
// a pid in it names the same process only while that process stays unreaped, which for a child
// of this process holds until this process reaps it. Only this process's children are read,
// however many processes the machine has. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace torvik {

struct ProcessEntry {
    pid_t pid = -1;
    pid_t group = -1;
    char state = 0;  // 'R', 'S', 'T' stopped, 'Z' zombie, ...
};

// The children of this process; a process that ends while it is read is left out.
std::vector<ProcessEntry> children_of_this_process();

// The same listing from the stat of every process of the machine: what children_of_this_process
// falls back to on a kernel that does not list a thread's children.
std::vector<ProcessEntry> children_by_full_scan();

// The command line of a process, its arguments joined by spaces; empty when it cannot be read
// (a zombie has none).
std::string command_line_of(pid_t pid);

}  // namespace torvik
