// The message-store modes of the fake plim: a maildir-like inbox (tmp/, new/, cur/ in the
// session's directory) that the listener watches with inotify and the hook check sweeps. Two
// variants are correct (a claim is rename(new/X, cur/X), only its winner prints); five hold
// one exactly-once fault each, which the fixed schedule never reaches because the listener
// takes a message within a millisecond or two of its send: only a late or slow listener
// exposes it. Calls block on the file system and on their own bounded waits; single-threaded.
// Failures throw std::runtime_error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace fake::store {

enum class Variant {
    correct_fast,             // atomic claim on both sides
    correct_blocking_send,    // same, and the send waits (bounded) until the message is taken
    racy_check_then_act,      // both sides read, print, then remove: no claim at all
    racy_print_before_claim,  // the listener prints, claims later, keeps the print if it lost
    racy_hook_peeks,          // the hook check prints what waits and leaves it there
    racy_hook_silent_claim,   // the hook check claims a message it takes for unfinished, silently
    racy_listener_reprints,   // at its exit the listener prints what the hook check claimed
    // Narrow windows of a few microseconds, which only a hold at the right system call opens:
    racy_read_print_remove,  // both sides read, print, then remove a message, with no pause
    racy_print_then_rename,  // the listener prints, then claims at once; keeps the print if it lost
    racy_send_in_place,      // the send creates the message in new/, then writes it in two
                             // writes; the listener also sweeps new/ every few milliseconds
    racy_listener_unfinished,  // the same send; the listener takes a message as it is created
};

// The variant whose FAKE_PLIM_MODE flag is `flag` (its enumerator's name).
std::optional<Variant> variant_named(std::string_view flag);

// The listener of a session whose directory exists: makes the inbox, hands out messages until
// the stop request (or give_up), then ends as its variant does.
void listen(Variant variant, const std::filesystem::path& session_dir,
            std::chrono::steady_clock::time_point give_up);

// Puts one message into the inbox of a running listener's session.
void send(Variant variant, const std::filesystem::path& session_dir, std::string_view message);

// Hands out (or, as the variant errs, mishandles) the messages waiting in the inbox.
void hook_check(Variant variant, const std::filesystem::path& session_dir);

// Called once the stop request is made: waits up to 2 s for the listener to have exited.
void await_listener_exit(const std::filesystem::path& session_dir);

}  // namespace fake::store
