// A session's maildir-style inbox. A message is a file: written into tmp/, renamed into new/
// when whole; claiming it renames it from new/<name> into cur/<name>@<claimer's ProcessKey>,
// which exactly one of any number of racing claimers (processes or threads) wins. Once it is
// handed out, it becomes cur/<name>; until then, a claim whose claimer has died can be put
// back into new/. The file holds "from <sender>\n" and the message. Only regular files are
// messages: anything else found in new/ (a link, a directory, a FIFO) is set aside as
// cur/<name>!aside, never followed, read or printed, and said so on stderr. Blocks on the file
// system only; one Inbox per thread.
#pragma once

#include "process_key.hpp"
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

    // The names of the messages in new/, oldest first (names begin with the send time); what
    // is not a regular file there is set aside.
    std::vector<std::string> pending() const;

    // Renames new/<name> into this process's claim and returns the message; nullopt when
    // another claimer won it (or it is not there), or when it is no regular file by now (then
    // it is set aside). Throws CliError on any other failure.
    std::optional<std::string> claim(const std::string& name);

    // This process's claim of <name> was handed out: it becomes cur/<name>. Throws CliError.
    void mark_delivered(const std::string& name);

    // Puts this process's claim of <name> back into new/. Throws CliError.
    void release(const std::string& name);

    // Puts every claim whose claimer is no longer running back into new/; returns the names.
    // Throws CliError when cur/ cannot be read.
    std::vector<std::string> reoffer_abandoned();

private:
    std::string claimed_name(const std::string& name);
    std::vector<std::string> names_in(int dir_fd, const char* which) const;
    // Renames dir_fd/entry, which stood in new/ as name, into cur/<name>!aside.
    void set_aside(int dir_fd, const std::string& entry, const std::string& name,
                   const char* why) const;

    static constexpr const char* aside_suffix = "!aside";

    UniqueFd tmp_, fresh_, cur_;
    std::string dir_;
    std::string claim_suffix_;  // "@<key>", made on the first claim
};

}  // namespace torvik::refcli
