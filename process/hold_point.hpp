// HoldPoint: a hold point as a value: what a notified system call does (its action), to what
// (its target, and a second target for a call that names two), and how (its flags), with the
// name of the call that did it. Its timeline words, its key (what makes it the same point
// again), whether it changes anything, and its rank are all functions of the value; nothing
// reads the words back. Plain data; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvik {

// What a hold point does. Sockets, pipes and signals add actions of their own (connect,
// accept, send, receive, signal) beside these.
enum class HoldAction : std::uint8_t {
    open,
    create,  // a directory
    read,
    list,
    lock,
    write,
    rename,
    link,  // a hard or a symbolic link
    remove,
    truncate,
};

// What a target is. A socket's peer, a pipe's other end and a signal's target process come
// beside these.
enum class TargetKind : std::uint8_t {
    none,
    home,             // a path inside the isolated home, named relative to it
    outside,          // an absolute path outside the home (the other side of a rename into it)
    unreadable,       // a path the call's memory did not give
    standard_output,  // descriptor 1 while it is the call's own output
    descriptor,       // a descriptor that is none of these ("fd 4"), the other end of a copy
    text,             // a symbolic link's contents, as given
};

struct PointTarget {
    TargetKind kind = TargetKind::none;
    std::string name{};  // the path, the descriptor's number or the text; empty for the others

    explicit operator bool() const { return kind != TargetKind::none; }
    auto operator<=>(const PointTarget&) const = default;
};

// The lock an fcntl takes; flock names none.
enum class LockCommand : std::uint8_t { none, setlk, setlkw, ofd_setlk, ofd_setlkw, other };

struct HoldFlags {
    bool truncating = false;  // an open with O_TRUNC (or creat)
    LockCommand lock = LockCommand::none;

    auto operator<=>(const HoldFlags&) const = default;
};

// The same point again: the same action on the same targets in the same way, by whichever
// call (a read and a pread64 of one file are one point). The bytes written are not in it.
struct HoldKey {
    HoldAction action;
    PointTarget target;
    PointTarget second;
    HoldFlags flags;

    auto operator<=>(const HoldKey&) const = default;
};

struct HoldPoint {
    std::string_view call;  // the system call's name, from the table ("renameat2")
    HoldAction action = HoldAction::read;
    PointTarget target{};  // for a rename, a link and a copy between descriptors: the source
    PointTarget second{};  // the destination, when the call names two
    HoldFlags flags{};
    std::optional<std::uint64_t> bytes{};  // what a write or a copy moves

    // "renameat2(s/new/X -> s/cur/X)", "openat(s/f, truncating)", "write(stdout, 61 bytes)".
    std::string words() const;
    HoldKey key() const { return {action, target, second, flags}; }
    // A point that changes something (a write, a rename, a link, a removal, a truncation, a
    // creation, an open that truncates) is a new action each time it is passed; an open, a
    // read, a listing or a lock passed again is a poll's next round.
    bool changes() const;
    // How likely a hold here shows a race, most likely first: 0 a write to standard output, a
    // rename, a link or a removal; 1 a write to a file in the home, a truncation or an open that
    // truncates; 2 an open or a creation; 3 a read; 4 a listing or a lock.
    int rank() const;
    // Where a write or a copy puts its bytes: the second target when there is one.
    const PointTarget& written() const { return second ? second : target; }
};

}  // namespace torvik
