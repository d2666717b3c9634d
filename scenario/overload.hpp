// Overload: a fixed wait of the case that took far longer than asked means that the machine
// could not run the case on time (too many processes for its CPUs), and that a failure may be
// the machine's, not the plim's. Its warning is of the machine's kind (WarningKind::machine):
// shown in every report, never failing --strict. Pure functions, any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace torvik {

// How much longer than asked a wait may take before it counts as overrun.
inline constexpr std::chrono::milliseconds overrun_margin{100};

// The warning for a wait that overran, nothing for one on time: "the machine was overloaded:
// the 500 ms settle wait took 812 ms".
std::optional<std::string> overrun_warning(std::string_view wait, std::chrono::milliseconds asked,
                                           std::chrono::steady_clock::duration took);

}  // namespace torvik
