// The harness's main routine: parses its own options from args (program name first), runs the
// selected cases, each on a thread of its own named after it, prints the report and gives the
// process's exit status: 0 all selected passed (or none selected, --list, --help, --version),
// 101 a case failed, 2 a usage error. about is what --help, --version and the reports say of
// the program; explore takes the run over when --explore is given (none: --explore is a usage
// error). Call once, from the main thread.
#pragma once

#include "contract/registration.hpp"
#include "harness/about.hpp"
#include "harness/exploration_entry.hpp"

#include <span>
#include <string>

namespace torvik {

int harness_main(std::span<const std::string> args, std::span<const CaseRegistration> cases,
                 const About& about, ExplorationEntry explore = nullptr);

}  // namespace torvik
