// harness_main with its internal settings given: the harness's own tests shorten the
// long-running notice's threshold this way. Not an option or variable that users see.
// Call once, from the main thread.
#pragma once

#include "contract/registration.hpp"
#include "harness/about.hpp"
#include "harness/exploration_entry.hpp"

#include <chrono>
#include <span>
#include <string>

namespace torvik {

struct HarnessSettings {
    std::chrono::milliseconds long_running_after = std::chrono::seconds(60);
};

int harness_main_with(std::span<const std::string> args, std::span<const CaseRegistration> cases,
                      const About& about, const HarnessSettings& settings,
                      ExplorationEntry explore = nullptr);

}  // namespace torvik
