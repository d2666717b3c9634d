#include "process/strays.hpp"

#include "base/quoted.hpp"

#include <sys/prctl.h>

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

}  // namespace torvik
