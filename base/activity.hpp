// The step that the case is running now and the moment it began, for the lines that tell a
// user what a long or interrupted run was doing (the long-running notice, the interrupt line).
// The case's thread sets it; any thread reads it. Each call takes one short lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace torvik::activity {

struct Current {
    std::string step;  // empty: nothing recorded yet
    std::chrono::steady_clock::time_point since{};
};

// Records step as running from now on.
void begin(std::string_view step);
// Forgets the step: nothing runs.
void clear();
Current current();

// "the step 'send' (running for 1234 ms)", or empty when no step is recorded.
std::string describe(const Current& current, std::chrono::steady_clock::time_point now);

}  // namespace torvik::activity
