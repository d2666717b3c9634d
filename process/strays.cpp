/*
 * Keeps a list of processes that outlived their call's group and words the messages about them.
 * Each look reconciles the list with the strays still living; the end adds what the last hunt
 * returned, empties the list and hands it over, ready for detached_line.
 */
#include "process/strays.hpp"

#include "base/quoted.hpp"

#include <sys/prctl.h>

#include <algorithm>

namespace torvik {

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<std::string> stray_warnings(std::string_view call, const std::vector<Stray>& strays) {
    std::vector<std::string> warnings;
    for (const Stray& stray : strays)
        warnings.push_back(
            "process " + std::to_string(stray.pid) + " " + quoted_form(stray.command) +
            " had left its call's process group; it was killed after the " + std::string(call));
    return warnings;
}

std::string detached_line(const Detached& detached) {
    // Either half may be missing: with only seen_first set to "before the send" this gives "(seen
    // first before the send)", and with neither the parentheses go too.
    std::string origin =
        detached.detached_by.empty() ? std::string() : "detached by " + detached.detached_by;
    if (!detached.seen_first.empty())
        origin += (origin.empty() ? "seen first " : "; seen first ") + detached.seen_first;
    return "process " + std::to_string(detached.process.pid) + " " +
           quoted_form(detached.process.command) + (origin.empty() ? "" : " (" + origin + ")") +
           " ran until the run's end and was ended then";
}

namespace {

bool known(const std::vector<Detached>& running, pid_t pid) {
    return std::any_of(running.begin(), running.end(),
                       [pid](const Detached& detached) { return detached.process.pid == pid; });
}

}  // namespace

void DetachedProcesses::look(std::string_view moment, std::string_view detached_by) {
    const std::vector<Stray> living = reap_strays();
    // A pid that is gone from the look was reaped by it (or by a hunt): it may be reused.
    std::erase_if(running_, [&](const Detached& detached) {
        return std::none_of(living.begin(), living.end(),
                            [&](const Stray& stray) { return stray.pid == detached.process.pid; });
    });
    // A listed pid keeps its first moment and detached_by: 812 noted "before the send" is not
    // noted again by a later look.
    for (const Stray& stray : living)
        if (!known(running_, stray.pid))
            running_.push_back({stray, std::string(detached_by), std::string(moment)});
}

std::vector<Detached> DetachedProcesses::end(pid_t listener_group) {
    // Adds strays that no look had listed, their origin still empty.
    for (const Stray& stray : end_strays())
        if (!known(running_, stray.pid)) running_.push_back({stray, {}, "at the listener's end"});
    std::vector<Detached> ended = std::move(running_);
    running_.clear();
    // The group overrides what a look recorded, and also names the listener for entries added just
    // above.
    for (Detached& detached : ended)
        if (detached.process.group == listener_group) detached.detached_by = "the listener";
    return ended;
}

}  // namespace torvik
