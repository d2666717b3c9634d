// Claimer hands out a session's pending messages on standard output, one flushed line per
// message, claim first and print second: only the winner of a claim prints. A message is
// handed out once its whole line is written; one that could not be printed whole goes back
// into new/ for another claimer, and so does one whose claimer died first (the next full scan
// re-offers it): at least once, and exactly once while claimers live. Stress knobs:
// PLIM_REF_CLAIM_DELAY_US (a random wait of up to that many microseconds before each claim)
// and PLIM_REF_TRACE (a file to which each delivery appends "<path> <message>"). Blocks on the
// inbox and on stdout; single thread.
#pragma once

#include "inbox.hpp"
#include "unique_fd.hpp"

#include <cstdint>
#include <random>
#include <string>

namespace torvik::refcli {

class Claimer {
public:
    // `path` names the delivery path in the trace ("stream" or "hook"). Reads the knobs;
    // `with_delay` says whether this path honours the claim delay. Throws CliError for a
    // knob it cannot use.
    Claimer(Inbox& inbox, std::string path, bool with_delay);

    // Tries to claim the message `name` and print it; false when another claimer won it.
    // Throws CliError when stdout fails (after releasing or reporting the message).
    bool take(const std::string& name);

    // Re-offers the messages of claimers that died, then take() for every pending message,
    // oldest first; returns how many this claimer won.
    std::size_t take_pending();

private:
    void wait_before_claim();
    void trace(const std::string& line);

    Inbox& inbox_;
    std::string path_;
    std::uint64_t delay_us_ = 0;
    std::mt19937_64 random_;
    UniqueFd trace_;
};

}  // namespace torvik::refcli
