// The seccomp filter of a held call: a BPF program, built once in code, that raises a user
// notification for the system calls that may be hold points (opening, creating, renaming,
// linking, removing, listing, locking, reading and writing files), and a seccomp() that asks for
// a listener of its own, and allows everything else in the kernel, so that an interpreter's
// start-up costs little. Plain data; any thread.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <string_view>
#include <vector>

namespace torvik {

// Empty where the machine's architecture is not one the filter knows (then holds are not
// available). What stays in the kernel: every call not listed, a write of any kind to
// descriptor 2, an fcntl that is not a lock command, and every call of another architecture
// (an x32 or 32-bit call).
const std::vector<sock_filter>& hold_point_filter();

// Whether the notified call is a seccomp() that installs a filter with a new listener, which
// the kernel refuses (EBUSY) under a filter that has a listener already: not a hold point.
bool asks_for_listener(const seccomp_data& call);

// A filter that notifies getppid alone: the availability probe's.
const std::vector<sock_filter>& probe_filter();

// The name of system call `number` for the words of a hold point ("renameat"); "syscall"
// for one the filter does not notify.
std::string_view syscall_name(int number);

}  // namespace torvik
