// HoldClassifier: tells whether a notified system call is a hold point, a call that touches
// the isolated home (a path or a descriptor inside it) or writes to standard output
// (descriptor 1 while it is the call's output pipe), and makes its HoldPoint, with paths
// relative to the home. It reads the call's arguments as its row of the table says
// (syscall_table.hpp), from the calling process's memory and /proc entries, and changes
// nothing; a read of that memory can wait in the kernel for as long as the call likes
// (HoldSupervisor bounds the wait). The caller checks that the notification is still valid
// before it trusts the answer. Const; any thread.
#pragma once

#include "process/hold_point.hpp"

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

    // The hold point, or nothing for a call that is none (or one of another ABI than
    // x86_64's). `output` names the call's standard output as /proc shows it ("pipe:[123]");
    // empty: any pipe or socket.
    std::optional<HoldPoint> classify(const seccomp_notif& call,
                                      std::string_view output = {}) const;

    const std::filesystem::path& home() const { return home_; }

    // The target a path makes: inside the home relative to it, else absolute.
    PointTarget path_target(const std::filesystem::path& path) const;

private:
    std::filesystem::path home_;      // free of symbolic links
    std::filesystem::path as_given_;  // absolute, lexically normal
};

}  // namespace torvik
