// The table of notified system calls: a row per call that may be a hold point, with its number
// under each ABI the x86_64 kernel runs, its name, the shape of its arguments, its action, how
// its flags decode and when the filter notifies it. The filter (syscall_filter.cpp) is built
// from it and the classifier (hold_classifier.cpp) reads a call's arguments by it; nothing else
// lists system calls. Sockets, pipes and signals come as rows of shapes of their own. Constant
// data; any thread.
#pragma once

#include "process/hold_point.hpp"

#include <linux/seccomp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace torvik {

// Where a call's arguments name what it touches (a, b, c: its first three arguments).
enum class ArgumentShape : std::uint8_t {
    path,              // a: a path, from the working directory
    two_paths,         // a -> b, both from the working directory
    at_path,           // a: a directory descriptor, b: a path from it
    at_two_paths,      // a, b -> c, d
    text_to_path,      // a: a symbolic link's contents (not resolved) -> b: a path
    text_to_at_path,   // a: the contents -> b, c: a directory descriptor and a path
    descriptor,        // a: a descriptor
    descriptor_bytes,  // a: a descriptor, c: the bytes written
    descriptor_iovec,  // a: a descriptor, b, c: a vector of buffers and their number
    descriptor_lock,   // a: a descriptor, b: a command (only a lock command is notified)
    out_in_count,      // a: the destination descriptor, b: the source, d: the bytes (sendfile)
    in_out_count,      // a: the source, c: the destination, e: the bytes (splice, copy_file_range)
};

// Where an open's flags are: none; the argument after the path; the open_how that argument
// points to (openat2); or those of creat, which always truncates.
enum class OpenFlags : std::uint8_t { none, argument, open_how, creat };

// When the filter raises a notification for the call.
enum class NotifyWhen : std::uint8_t {
    always,
    not_on_stderr,  // unless its first argument is descriptor 2
    lock_command,   // when its second argument is a lock command
};

enum class Abi : std::uint8_t { x86_64, x32, i386 };

// No call of that number under that ABI.
inline constexpr int no_call = -1;

struct SyscallRow {
    std::string_view name;
    int x86_64;
    int x32;   // with the x32 bit
    int i386;  // int $0x80
    HoldAction action;
    ArgumentShape shape;
    NotifyWhen notify = NotifyWhen::always;
    OpenFlags flags = OpenFlags::none;

    int number(Abi abi) const;
};

// Empty where the machine is not x86_64 (holds are not available there).
std::span<const SyscallRow> syscall_table();

// The row of a notified call, or none; and the ABI a call was made through, or none for an
// architecture the table does not know.
const SyscallRow* find_call(Abi abi, int number);
std::optional<Abi> abi_of(const seccomp_data& call);
std::string_view abi_name(Abi abi);

// The low 32 bits of an argument, which hold a descriptor or a command.
inline int argument_int(std::uint64_t argument) {
    return static_cast<int>(static_cast<std::uint32_t>(argument));
}

// The x32 ABI's calls share x86_64's audit architecture, with this bit set in the number.
inline constexpr std::uint32_t x32_syscall_bit = 0x40000000;

// The lock commands that make an fcntl a hold point (i386's F_SETLK64 and F_SETLKW64 among
// them), and what each is.
LockCommand lock_command(int command);
std::span<const int> lock_commands();

}  // namespace torvik
