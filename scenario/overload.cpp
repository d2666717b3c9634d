/*
 * Compares a wait's measured time with the time asked plus the margin and words the warning.
 */
#include "scenario/overload.hpp"

namespace torvik {

std::optional<std::string> overrun_warning(std::string_view wait, std::chrono::milliseconds asked,
                                           std::chrono::steady_clock::duration took) {
    // The cast drops fractions: 600.9 ms for a 500 ms wait counts as 600 and gives no warning.
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
    if (took_ms <= asked + overrun_margin) return std::nullopt;
    return "the machine was overloaded: the " + std::to_string(asked.count()) + " ms " +
           std::string(wait) + " took " + std::to_string(took_ms.count()) + " ms";
}

}  // namespace torvik
