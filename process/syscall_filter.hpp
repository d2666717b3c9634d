// The seccomp filter of a held call: a BPF program, built once from the table of notified
// calls (syscall_table.hpp), that raises a user notification for the calls that may be hold
// points, under each ABI an x86_64 kernel runs (x86_64, x32 and i386), and for a seccomp()
// that asks for a listener of its own, and allows everything else in the kernel, so that an
// interpreter's start-up costs little. Plain data; any thread.
//
// Why a program of our own and not libseccomp (Debian libseccomp-dev): libseccomp would build
// the filter for every ABI from call names and compare 64-bit arguments on 32-bit ABIs for us.
// But the filter is installed by a raw seccomp() in a child that shares our memory between
// clone and exec, where nothing may allocate, so its program would have to be exported ahead
// of time (seccomp_export_bpf) and loaded as ours is; its notification calls wrap the three
// ioctls the supervisor makes; it decodes no argument, so the classifier would stay as it is;
// and it would be one more library on every machine that builds torvik. What is left for it to
// do, the numbers of about forty calls under three ABIs, is the table's, checked against the
// kernel's headers by its test. So the program stays ours, one comparison per row and ABI and
// three argument checks, and no ABI passes unseen: it notifies each row's call under x32 and
// i386 as under x86_64, and the supervisor lets those go unheld and says so (the classifier
// reads x86_64 calls only).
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
