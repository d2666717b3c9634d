// A session's maildir-style inbox. A message is a file: written into tmp/, renamed into new/
// when whole; claiming it renames it from new/ into cur/, which exactly one of any number of
// racing claimers (processes or threads) wins. The file holds "from <sender>\n" and the
// message. Blocks on the file system only; one Inbox per thread.
#pragma once

#include "session_store.hpp"
#include "unique_fd.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::refcli {

class Inbox {
public:
    // Opens the three directories; throws CliError when one is missing.
    explicit Inbox(const SessionPaths& paths);

    // Writes the message into tmp/ and renames it into new/; leaves nothing behind on
    // failure. Throws CliError.
    void deliver(std::string_view sender, std::string_view message);

    // The names in new/, oldest first (names begin with the send time).
    std::vector<std::string> pending() const;

    // Renames new/<name> into cur/<name> and returns the message; nullopt when another
    // claimer won it (or it is not there). Throws CliError on any other failure.
    std::optional<std::string> claim(const std::string& name);

    // Puts a claimed message that was not handed out back into new/. Throws CliError.
    void release(const std::string& name);

private:
    UniqueFd tmp_, fresh_, cur_;
    std::string dir_;
};

}  // namespace torvik::refcli
