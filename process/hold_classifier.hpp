// HoldClassifier: tells whether a notified system call is a hold point, a call that touches
// the isolated home (a path or a descriptor inside it) or writes to standard output
// (descriptor 1 while it is the call's output pipe), and describes it in words with paths relative
// to the home: `renameat(.kiv/a/new/X -> .kiv/a/cur/X)`, `write(stdout, 61 bytes)`. It reads the
// calling process's memory and /proc entries, and changes nothing; a read of that memory can wait
// in the kernel for as long as the call likes (HoldSupervisor bounds the wait). The caller checks
// that the notification is still valid before it trusts the answer. Const; any thread.
#pragma once

#include <linux/seccomp.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvik {

class HoldClassifier {
public:
    // A path counts as inside `home` under its name as given (made absolute, lexically) and
    // under its name free of symbolic links: a call may name it either way (from $HOME, or
    // from its working directory, which the kernel gives resolved).
    explicit HoldClassifier(const std::filesystem::path& home);

    // The words of the hold point, or nothing for a call that is none. `output` names the
    // call's standard output as /proc shows it ("pipe:[123]"); empty: any pipe or socket.
    std::optional<std::string> describe(const seccomp_notif& call,
                                        std::string_view output = {}) const;

    const std::filesystem::path& home() const { return home_; }

private:
    std::optional<std::string> in_home(const std::filesystem::path& path) const;

    std::filesystem::path home_;      // free of symbolic links
    std::filesystem::path as_given_;  // absolute, lexically normal
};

// Whether a hold point changes something (writes, renames, links, removes, truncates,
// creates a directory): passing such a point again is a new action. An open, a read, a listing or a
// lock that a call passes again is a poll's next round.
bool hold_point_changes(std::string_view words);

}  // namespace torvik
