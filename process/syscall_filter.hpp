// The seccomp filter of a held call: a BPF program, built once from the table of notified
// calls (syscall_table.hpp), that raises a user notification for the calls that may be hold
// points, under each ABI an x86_64 kernel runs (x86_64, x32 and i386), and for a seccomp()
// that asks for a listener of its own, and allows everything else in the kernel, so that an
// interpreter's start-up costs little. Plain data; any thread.
//
// Why a program of our own and not libseccomp: the program is small (one comparison per row
// and ABI, three argument checks), its every branch is the table's, and it is built once and
// installed by a raw seccomp() in a child between clone and exec, where nothing may allocate.
// libseccomp would resolve the numbers per ABI for us, but it builds its program at run time
// in a context that allocates, knows nothing of our notification loop (its notification calls
// wrap the same three ioctls we make), and would be a further build and run-time dependency of
// every user's machine for what is here some eighty lines. What it would guard against, a
// call made through another ABI, the program covers itself: it notifies each row's call under
// x32 and i386 too, and the supervisor lets those go unheld and says so, for the classifier
// reads x86_64 calls only.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <vector>

namespace torvik {

// Empty where the machine's architecture is not one the filter knows (then holds are not
// available). What stays in the kernel: every call not in the table, a write of any kind to
// descriptor 2, an fcntl that is not a lock command, and every call of an unknown architecture.
const std::vector<sock_filter>& hold_point_filter();

// Whether the notified call is a seccomp() that installs a filter with a new listener, which
// the kernel refuses (EBUSY) under a filter that has a listener already: not a hold point.
bool asks_for_listener(const seccomp_data& call);

// A filter that notifies getppid alone: the availability probe's.
const std::vector<sock_filter>& probe_filter();

}  // namespace torvik
